/*
 * Packs chunk maps into fixed-size big-endian records and lays out restore metadata behind them. A
 * restore block is one record, then an 8-byte data key ID, then a 2-byte compress word for each
 * stored chunk. RestoreMetaWrapper works directly in the caller's buffer: it either reads the map
 * already there or writes one, and keeps the map number to bound later index access. Zero runs are
 * refused there, as they have no map number.
 */
#include "zelmdedup-engine/util/chunk_map_record.h"

#include <algorithm>

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/big_endian.h"

namespace DedupEngine {

namespace {

constexpr size_t OffDataKeyID = ChunkMapRecord::LENGTH;
constexpr size_t OffCompressInfo = OffDataKeyID + sizeof(uint64_t);
constexpr uint8_t StoredTypeBits = 0x1F;

// Repeats add nothing, since they share the stored chunks: map number 3 needs LENGTH + 8 + 6
// bytes.
size_t metaLength(uint16_t mapNum)
{
    return OffCompressInfo + sizeof(uint16_t) * mapNum;
}

[[noreturn]] void throwInvalidMeta(const char* meta, uint16_t mapNum)
{
    ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid argument[%p][%u]", static_cast<const void*>(meta),
                static_cast<unsigned>(mapNum));
}

} // namespace

// Stores the offset as a chunk index in the same 64-bit word as the type bits; parse multiplies it
// back to bytes.
ChunkMapRecord::ChunkMapRecord(const ChunkMapRead& map)
{
    const uint8_t typeData = static_cast<uint8_t>(map.getType() | (map.isInherit() ? ChunkMap::InheritBit : 0));
    const uint64_t fileIdx = (map.getOffset() / FIXED_CHUNK_LENGTH) & FILE_IDX_FILTER;
    storeBigEndian(_data + OFF_TYPE_FILE_IDX, (uint64_t{typeData} & StoredTypeBits) << TYPE_DATA_SHIFT | fileIdx);
    if (map.isZero()) {
        storeBigEndian(_data + OFF_ADDR, uint64_t{0});
        // A zero run needs the whole 32-bit field for its count; a mapped run divides the same
        // field between map number and repeat.
        storeBigEndian(_data + OFF_NUM, static_cast<uint32_t>(map.getLength()));
    } else {
        storeBigEndian(_data + OFF_ADDR, map.getAddress().exportData());
        storeBigEndian(_data + OFF_NUM, uint32_t{map.getMapNum()} << MAPNUM_SHIFT | map.getRepeat());
    }
}

uint64_t ChunkMapRecord::getOffset() const
{
    return (loadBigEndian<uint64_t>(_data + OFF_TYPE_FILE_IDX) & FILE_IDX_FILTER) * FIXED_CHUNK_LENGTH;
}

// The type bits decide how the count field is read, so an unknown type throws DataCorrupt and no
// map is built.
ChunkMapRead ChunkMapRecord::parse(const char* record)
{
    const uint64_t head = loadBigEndian<uint64_t>(record + OFF_TYPE_FILE_IDX);
    const uint8_t typeData = static_cast<uint8_t>(head >> TYPE_DATA_SHIFT);
    const bool isInherit = (typeData & ChunkMap::InheritBit) != 0;
    const uint64_t offset = (head & FILE_IDX_FILTER) * FIXED_CHUNK_LENGTH;
    const uint32_t num = loadBigEndian<uint32_t>(record + OFF_NUM);
    switch (typeData & ChunkMap::TypeFilter) {
    case ChunkMap::Zero:
        return ChunkMapRead(offset, num, isInherit);
    case ChunkMap::Mapping:
        return ChunkMapRead(offset, ChunkAddress(loadBigEndian<uint64_t>(record + OFF_ADDR)),
                            static_cast<uint16_t>(num >> MAPNUM_SHIFT), static_cast<uint16_t>(num & REPEAT_FILTER),
                            isInherit);
    default:
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid chunk map type[%u]", static_cast<unsigned>(typeData));
    }
}

// The buffer must already hold a record. No length is passed, so the caller has to provide
// getLength() bytes.
RestoreMetaWrapper::RestoreMetaWrapper(char* meta) : _meta(meta), _mapNum(0)
{
    if (_meta == nullptr) {
        throwInvalidMeta(_meta, _mapNum);
    }
    _mapNum = ChunkMapRecord::parse(_meta).getMapNum();
    if (_mapNum == 0) {
        throwInvalidMeta(_meta, _mapNum);
    }
}

// Writes only the record; the key ID and compress words keep whatever the buffer holds. Without
// isContainData just the record must fit, so the key and compress accessors need a buffer sized by
// getLength.
RestoreMetaWrapper::RestoreMetaWrapper(const ChunkMapRead& map, char* meta, size_t length, bool isContainData)
    : _meta(meta), _mapNum(map.getMapNum())
{
    if (_mapNum == 0 || _meta == nullptr) {
        throwInvalidMeta(_meta, _mapNum);
    }
    const size_t minLength = isContainData ? metaLength(_mapNum) : ChunkMapRecord::LENGTH;
    if (length < minLength) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid meta length[%zu], minLen[%zu], isContainData[%d]",
                    length, minLength, isContainData ? 1 : 0);
    }
    const ChunkMapRecord record(map);
    std::copy(record.cdata(), record.cdata() + ChunkMapRecord::LENGTH, _meta);
}

size_t RestoreMetaWrapper::getLength(const ChunkMapRead& map)
{
    return metaLength(map.getMapNum());
}

size_t RestoreMetaWrapper::getLength() const
{
    return metaLength(_mapNum);
}

ChunkMapRead RestoreMetaWrapper::getChunkMap() const
{
    return ChunkMapRecord::parse(_meta);
}

void RestoreMetaWrapper::_checkIndex(size_t idx) const
{
    if (idx >= _mapNum) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Index out of range[%zu][%u]", idx,
                    static_cast<unsigned>(_mapNum));
    }
}

// The type sits above CompressInfoSizeBitNum and the size below it, the layout setCompressInfo
// writes.
CompressInfo RestoreMetaWrapper::getCompressInfo(size_t idx) const
{
    _checkIndex(idx);
    const uint16_t word = loadBigEndian<uint16_t>(_meta + OffCompressInfo + sizeof(uint16_t) * idx);
    return {static_cast<CompressType>(word >> CompressInfoSizeBitNum),
            static_cast<uint16_t>(word & CompressInfoSizeFilter)};
}

void RestoreMetaWrapper::setCompressInfo(size_t idx, const CompressInfo& info)
{
    _checkIndex(idx);
    const auto type = static_cast<unsigned>(info.type);
    // A type above 7 needs more than three bits of the 16-bit word, and a size above one chunk is
    // refused too, both before anything is written.
    if (info.size > FIXED_CHUNK_LENGTH || type > 7) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid compress info[%u][%u]",
                    static_cast<unsigned>(info.size), type);
    }
    storeBigEndian(_meta + OffCompressInfo + sizeof(uint16_t) * idx,
                   static_cast<uint16_t>(type << CompressInfoSizeBitNum | info.size));
}

uint64_t RestoreMetaWrapper::getDataKeyID() const
{
    return loadBigEndian<uint64_t>(_meta + OffDataKeyID);
}

void RestoreMetaWrapper::setDataKeyID(uint64_t dataKeyID)
{
    storeBigEndian(_meta + OffDataKeyID, dataKeyID);
}

} // namespace DedupEngine
