// The 20-byte record of a chunk map, and the restore metadata laid over a caller's buffer: the
// record, the data key id and one compression word per stored chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelmdedup-engine/util/chunk_map.h"
#include "zelmdedup-engine/util/compress_type.h"

namespace DedupEngine {

// Big-endian: type byte and file chunk index | raw address (0 for zero maps) | map number and
// repetition (zero maps: their length).
class ChunkMapRecord {
public:
    static constexpr size_t LENGTH = 20;
    static constexpr size_t OFF_TYPE_FILE_IDX = 0;
    static constexpr size_t OFF_ADDR = 8;
    static constexpr size_t OFF_NUM = 16;
    static constexpr uint32_t TYPE_DATA_SHIFT = 56;
    static constexpr uint64_t FILE_IDX_FILTER = (uint64_t{1} << TYPE_DATA_SHIFT) - 1;
    static constexpr uint32_t MAPNUM_SHIFT = 16;
    static constexpr uint32_t REPEAT_FILTER = 65535;

    explicit ChunkMapRecord(const ChunkMapRead& map);

    const char* cdata() const { return _data; }
    uint64_t getOffset() const;
    // Reads any record image; a damaged one is data corruption.
    static ChunkMapRead parse(const char* record);
    ChunkMapRead parse() const { return parse(_data); }

private:
    char _data[LENGTH];
};

// A view over a caller's buffer: the record of a Mapping map at 0, the data key id at 20 and a
// compression word per chunk of one repetition at 28: (type << 13) | size.
class RestoreMetaWrapper {
public:
    static constexpr uint32_t CompressInfoSizeBitNum = 13;
    static constexpr uint16_t CompressInfoSizeFilter = 8191;

    // Over a buffer that already holds the metadata.
    explicit RestoreMetaWrapper(char* meta);
    // Writes the map's record into a buffer of `length` bytes; with data the buffer must have
    // room for the key id and the compression words too.
    RestoreMetaWrapper(const ChunkMapRead& map, char* meta, size_t length, bool isContainData);

    static size_t getLength(const ChunkMapRead& map);
    size_t getLength() const;
    static size_t getRecLength() { return ChunkMapRecord::LENGTH; }

    ChunkMapRead getChunkMap() const;
    CompressInfo getCompressInfo(size_t idx) const;
    void setCompressInfo(size_t idx, const CompressInfo& info);
    uint64_t getDataKeyID() const;
    void setDataKeyID(uint64_t dataKeyID);

private:
    void _checkIndex(size_t idx) const;

    char* _meta;
    uint16_t _mapNum;
};

} // namespace DedupEngine
