// One translation file of a repository copy: the mappings of 32 consecutive source buckets of one
// source stream, as sorted runs, loaded from and flushed to a ".trf" file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvik/path.h"
#include "orvik/threads/annotated_mutex.h"
#include "zelmdedup-agent/copy/chunk_address_mapping_record.h"
#include "zelmdedup-engine/repository/record_header.h"
#include "zelmdedup-engine/util/chunk_address.h"

namespace orvik {
class ScopedFd;
}

namespace DedupAgent::Copy {

inline constexpr DedupEngine::MagicType ChunkAddressTranslationFileMagic = DedupEngine::makeMagic("jQEa");

class ChunkAddressTranslationFileVersion : public DedupEngine::FileVersionTemplate<0, 1> {
public:
    static constexpr uint16_t MAJOR = 0;
    static constexpr uint16_t MINOR = 1;
};

// 64 bytes: magic, version, record count at 8, record CRC at 12, header CRC at 60.
class ChunkAddressTranslationFileHeader : public DedupEngine::RecordHeader {
public:
    ChunkAddressTranslationFileHeader();
    ChunkAddressTranslationFileHeader(const orvik::ScopedFd& fd, DedupEngine::OpenAction action);

    size_t getRecordLength() const override { return ChunkAddressMappingRecord::RECORD_SIZE; }
};

// Safe to share between threads: every call locks the file.
class ChunkAddressTranslationFile {
public:
    static constexpr uint32_t GROUP_BUCKET_NUM_BIT = 5;
    static constexpr uint32_t GROUP_BUCKET_NUM = 32;
    static constexpr size_t MAX_RECORD_MEM = 0x300000;

    // An absent file starts empty and clean.
    explicit ChunkAddressTranslationFile(const orvik::Path& translationFilePath);

    std::optional<DedupEngine::ChunkAddress> queryMapping(uint32_t chunkAddressIndex);
    // An index already mapped keeps its mapping; the destination given is not compared.
    void addMapping(uint32_t chunkAddressIndex, uint64_t dstChunkAddressData);
    void removeMapping(uint32_t chunkAddressIndex, uint64_t dstChunkAddressData);

    // Writes the whole file in place; the file stays dirty.
    void flushFile(const orvik::Path& flushFilePath) const;

    // A copy: the records change under later calls.
    std::vector<ChunkAddressMappingRecord> getMappingRecords() const;
    bool isFileDirty() const;
    void markFileClean();

private:
    using Records = std::vector<ChunkAddressMappingRecord>;

    // The run that holds `index` or the first one after it.
    Records::iterator _query(uint32_t chunkAddressIndex) ORVIK_REQUIRES(_mutex);
    void _addMappingRecord(const ChunkAddressMappingRecord& record) ORVIK_REQUIRES(_mutex);

    mutable orvik::threads::Mutex _mutex;
    Records _chunkAddressMappingRecords ORVIK_GUARDED_BY(_mutex);
    bool _isDirty ORVIK_GUARDED_BY(_mutex) = false;
};

} // namespace DedupAgent::Copy
