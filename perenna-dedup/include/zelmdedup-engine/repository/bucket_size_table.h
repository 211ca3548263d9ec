// The chunk size table of a compressed bucket: one 15-bit record per chunk (3 bits compress type,
// 12 bits stored size), packed most significant bit first. SizeStore packs it while writing;
// parseChunkSize and ChunkSizeKeeper load and query it while reading.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelmdedup-engine/util/compress_type.h"

namespace orvik {
class ScopedIo;
}

namespace DedupEngine {

class SizeStore {
public:
    static constexpr uint32_t SIZE_BIT_NUM = 12;
    static constexpr uint32_t TYPE_BIT_NUM = 3;
    static constexpr uint32_t REC_BIT_NUM = 15;
    static constexpr uint32_t EMPTY_BIT_NUM = 17;
    static constexpr uint32_t MAX_CHUNK_LENG = 15360;
    static constexpr uint32_t MAX_LENG = 15360;
    // Two spare bytes so that the last record can always be OR-ed in as a 32-bit word.
    static constexpr uint32_t CHUNK_BUFFER_LENG = 15362;
    static constexpr uint32_t COLLECTION_MAX_CHUNK_LENG = 15360;
    static constexpr uint32_t COLLECTION_MAX_LENG = 15360;
    static constexpr uint32_t COLLECTION_CHUNK_BUFFER_LENG = 15362;
    static constexpr uint32_t TypeMask = 0xFFFFFFF8;
    static constexpr uint32_t SizeMask = 0xFFFFF000;
    static constexpr const char* StorageTypeBucket = "bucket";
    static constexpr const char* StorageTypeCollection = "collection";

    // Only "bucket" and "collection" get a table buffer; any other type refuses every record.
    explicit SizeStore(const std::string& storageType);

    // Throws unless (ct, size) can be recorded: a compressed type needs a size below 4096 and a
    // type that fits 3 bits. The size of type None is never looked at.
    static void checkRecord(CompressType ct, uint16_t size);
    // Appends the record of the next chunk; type None is recorded with size 0.
    void add(CompressType ct, uint16_t size);
    // Table bytes for the records so far.
    uint32_t getChunkSizeLeng() const { return (REC_BIT_NUM * _ckIdx + 7) / 8; }
    // Gives up the table buffer with its length; the store takes no more records afterwards.
    std::pair<std::unique_ptr<char[]>, uint32_t> flush();

private:
    const std::string _storageType;
    std::unique_ptr<char[]> _pChunkData;
    uint16_t _ckIdx = 0;
};

// Reads the table of `ckNum` records behind the header and checks it against `sizeCrc`; returns
// (stored size, type) per chunk: None is 4096 bytes, Compacted and unknown types 0 bytes.
std::vector<std::pair<uint16_t, CompressType>> parseChunkSize(const orvik::ScopedIo& fd, uint32_t ckNum,
                                                              uint32_t sizeCrc);

class ChunkSizeKeeper {
public:
    // Where the stored bytes of a run of chunks lie, relative to the start of the chunk data.
    struct ChunkLocators {
        uint32_t offset = 0;
        uint32_t length = 0;
        std::vector<CompressInfo> compressInfoList;
    };

    explicit ChunkSizeKeeper(const std::vector<std::pair<uint16_t, CompressType>>& sizes);

    uint32_t getChunkNum() const { return _chunkNum; }
    // Stored size of one chunk; 0 for a compacted or empty chunk.
    uint32_t getChunkSize(uint32_t ckIdx) const;
    CompressType getCompressType(uint32_t ckIdx) const;
    // Offset of the chunk's stored bytes in the chunk data.
    uint32_t getChunkOffset(uint32_t ckIdx) const;
    // Total stored bytes of all chunks.
    uint32_t getTotalSize() const;
    // Chunks of size 0 before `ckIdx`; ckIdx may equal the chunk count.
    uint32_t getPrecedingCompactedChunkCount(uint32_t ckIdx) const;
    // Chunks ckIdx .. ckIdx + count - 1; a chunk of size 0 is refused unless isAllowCompacted.
    ChunkLocators getChunkLocators(uint32_t ckIdx, uint32_t count, bool isAllowCompacted) const;

private:
    void _checkIndex(uint32_t ckIdx) const;

    uint16_t _chunkNum;
    // Per chunk: stored bytes of chunks 0..i (end offset), type of chunk i.
    std::vector<std::pair<uint32_t, CompressType>> _chunkSizeMetas;
    // Entry i: chunks of size 0 among 0..i-1, so that a CRC table position costs no scan.
    std::vector<uint16_t> _precedingEmptyCounts;
};

} // namespace DedupEngine
