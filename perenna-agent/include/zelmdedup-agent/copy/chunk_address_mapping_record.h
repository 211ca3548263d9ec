// One run of a translation file: consecutive source chunk indexes mapped to consecutive chunk
// indexes of one destination bucket, with its 12-byte file form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace DedupAgent::Copy {

class ChunkAddressMappingRecord {
public:
    static constexpr size_t RECORD_SIZE = 12;
    static constexpr uint32_t CHUNK_ADDRESS_INDEX_BIT = 18;
    static constexpr uint32_t MAX_CHUNK_ADDRESS_INDEX = 0x40000;
    static constexpr uint32_t MAP_CHUNK_NUM_BIT = 14;
    static constexpr uint32_t MAX_MAP_CHUNK_NUM = 16384;
    static constexpr uint32_t CHUNK_ADDRESS_INDEX_SHIFT = 14;
    static constexpr uint32_t DST_CHUNK_ADDRESS_DATA_BYTE = 64;

    // A run of 0, or one that is 16384 or more long or starts beyond 262143, is refused.
    ChunkAddressMappingRecord(uint32_t srcChunkAddressIndex, uint16_t mappingChunkNum, uint64_t dstChunkAddressData);
    // Decodes the file form: packed word (index << 14 | run length) then destination, both LE.
    explicit ChunkAddressMappingRecord(const char* data);

    void reset(uint32_t srcChunkAddressIndex, uint16_t mappingChunkNum, uint64_t dstChunkAddressData);
    // Keeps the first index and the destination.
    void resetMapNum(uint16_t mappingChunkNum);

    uint32_t getSrcChunkAddressIndex() const { return _srcChunkAddressIndex; }
    uint16_t getMappingChunkNum() const { return _mappingChunkNum; }
    uint64_t getDstChunkAddressData() const { return _dstChunkAddressData; }
    uint32_t getSrcChunkAddressEndIndex() const { return _srcChunkAddressIndex + _mappingChunkNum - 1; }
    const char* data() const { return recordData.data(); }

    friend bool operator<(const ChunkAddressMappingRecord& a, const ChunkAddressMappingRecord& b)
    {
        if (a._srcChunkAddressIndex != b._srcChunkAddressIndex) {
            return a._srcChunkAddressIndex < b._srcChunkAddressIndex;
        }
        return a._mappingChunkNum < b._mappingChunkNum;
    }

private:
    void _reset(uint32_t srcChunkAddressIndex, uint16_t mappingChunkNum, uint64_t dstChunkAddressData);

    uint32_t _srcChunkAddressIndex = 0;
    uint16_t _mappingChunkNum = 0;
    uint64_t _dstChunkAddressData = 0;
    std::array<char, RECORD_SIZE> recordData{};
};

// True when the run ends before `index`: the comparison of a lower-bound search for the run that
// holds or follows `index`.
bool mapping_record_compare(const ChunkAddressMappingRecord& record, const uint32_t& index);

} // namespace DedupAgent::Copy
