#include "zelmdedup-agent/copy/chunk_address_mapping_record.h"

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/little_endian.h"

namespace DedupAgent::Copy {

namespace {

using DedupEngine::loadLittleEndian;
using DedupEngine::storeLittleEndian;

constexpr uint32_t MapChunkNumMask = (uint32_t{1} << ChunkAddressMappingRecord::MAP_CHUNK_NUM_BIT) - 1;

} // namespace

ChunkAddressMappingRecord::ChunkAddressMappingRecord(uint32_t srcChunkAddressIndex, uint16_t mappingChunkNum,
                                                     uint64_t dstChunkAddressData)
{
    _reset(srcChunkAddressIndex, mappingChunkNum, dstChunkAddressData);
}

ChunkAddressMappingRecord::ChunkAddressMappingRecord(const char* data)
{
    const auto word = loadLittleEndian<uint32_t>(data);
    _reset(word >> CHUNK_ADDRESS_INDEX_SHIFT, static_cast<uint16_t>(word & MapChunkNumMask),
           loadLittleEndian<uint64_t>(data + 4));
}

void ChunkAddressMappingRecord::reset(uint32_t srcChunkAddressIndex, uint16_t mappingChunkNum,
                                      uint64_t dstChunkAddressData)
{
    _reset(srcChunkAddressIndex, mappingChunkNum, dstChunkAddressData);
}

void ChunkAddressMappingRecord::resetMapNum(uint16_t mappingChunkNum)
{
    _reset(_srcChunkAddressIndex, mappingChunkNum, _dstChunkAddressData);
}

void ChunkAddressMappingRecord::_reset(uint32_t srcChunkAddressIndex, uint16_t mappingChunkNum,
                                       uint64_t dstChunkAddressData)
{
    if (mappingChunkNum == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "mappingChunkNum not greater than zero");
    }
    if (mappingChunkNum >= MAX_MAP_CHUNK_NUM || srcChunkAddressIndex >= MAX_CHUNK_ADDRESS_INDEX) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "invalid argument to construct chunk address mapping record idx:[%u] num:[%u]",
                    srcChunkAddressIndex, static_cast<unsigned>(mappingChunkNum));
    }
    _srcChunkAddressIndex = srcChunkAddressIndex;
    _mappingChunkNum = mappingChunkNum;
    _dstChunkAddressData = dstChunkAddressData;
    storeLittleEndian(recordData.data(),
                      (srcChunkAddressIndex << CHUNK_ADDRESS_INDEX_SHIFT) | uint32_t{mappingChunkNum});
    storeLittleEndian(recordData.data() + 4, dstChunkAddressData);
}

bool mapping_record_compare(const ChunkAddressMappingRecord& record, const uint32_t& index)
{
    return record.getSrcChunkAddressEndIndex() < index;
}

} // namespace DedupAgent::Copy
