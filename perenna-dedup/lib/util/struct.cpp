#include "zelmdedup-engine/util/struct.h"

#include <cstring>
#include <limits>

#include "orvik/exception/throw.h"
#include "orvik/util/sprintf.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

constexpr uint64_t BucketIdMax = MAX_BUCKET_NUM - 1;
constexpr uint32_t PopularMax = std::numeric_limits<uint32_t>::max();

// Address ids take 6 bytes in records.
void storeAddrID(char* target, uint64_t addrID)
{
    storeBigEndian<uint16_t>(target, static_cast<uint16_t>(addrID >> 32));
    storeBigEndian<uint32_t>(target + 2, static_cast<uint32_t>(addrID));
}

uint64_t loadAddrID(const char* source)
{
    return (uint64_t{loadBigEndian<uint16_t>(source)} << 32) | loadBigEndian<uint32_t>(source + 2);
}

void addPopularAt(char* target)
{
    const uint32_t popular = loadBigEndian<uint32_t>(target);
    if (popular != PopularMax) {
        storeBigEndian<uint32_t>(target, popular + 1);
    }
}

void checkBucketID(uint64_t bucketID)
{
    if (bucketID > BucketIdMax) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid bucket id[%lu]", static_cast<unsigned long>(bucketID));
    }
}

} // namespace

void SampleRecord::_fill(const char* hash, const ChunkAddress& addr, uint16_t hotID)
{
    if (hash == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid null hash");
    }
    const uint64_t addrID = addr.getAddrID();
    const uint16_t chunkIdx = addr.getChunkIdx();
    std::memcpy(stBuf + OFF_HASH_KEY, hash, SAMPLE_HASH_LENGTH);
    storeAddrID(stBuf + OFF_ADDR_ID, addrID);
    storeBigEndian<uint16_t>(stBuf + OFF_HOT_ID, hotID);
    storeBigEndian<uint32_t>(stBuf + OFF_POPULAR, 0);
    stBuf[OFF_EXTENT_IDX] = static_cast<char>(chunkIdx >> EXTENT_CHUNK_BIT_NUM);
}

void SampleRecord::replace(const char* hash, const ChunkAddress& addr, uint16_t hotID)
{
    _fill(hash, addr, hotID);
}

void SampleRecord::_replaceOldIndex(const char* hash, const ChunkAddress& addr, uint16_t hotID)
{
    _fill(hash, addr, hotID);
    stBuf[OFF_EXTENT_IDX] = 0;
    stBuf[OFF_UNUSED] = 0;
}

void SampleRecord::addPopular()
{
    addPopularAt(stBuf + OFF_POPULAR);
}

uint32_t SampleRecord::getPopular() const
{
    return loadBigEndian<uint32_t>(stBuf + OFF_POPULAR);
}

void SampleRecord::setPopular(uint32_t popular)
{
    storeBigEndian<uint32_t>(stBuf + OFF_POPULAR, popular);
}

uint16_t SampleRecord::getHotID() const
{
    return loadBigEndian<uint16_t>(stBuf + OFF_HOT_ID);
}

uint16_t SampleRecord::getExtIdx() const
{
    return static_cast<uint8_t>(stBuf[OFF_EXTENT_IDX]);
}

uint64_t SampleRecord::getAddrID() const
{
    return loadAddrID(stBuf + OFF_ADDR_ID);
}

HotRecordOld::HotRecordOld(const SampleRecord& sample)
{
    std::memcpy(stBuf, sample.cdata(), SampleRecord::OFF_ADDR_ID + ChunkAddress::ADDR_ID_LENGTH);
    storeBigEndian<uint32_t>(stBuf + OFF_POPULAR, sample.getPopular());
}

void HotRecordOld::addPopular()
{
    addPopularAt(stBuf + OFF_POPULAR);
}

uint32_t HotRecordOld::getPopular() const
{
    return loadBigEndian<uint32_t>(stBuf + OFF_POPULAR);
}

uint64_t HotRecordOld::getAddrID() const
{
    return loadAddrID(stBuf + OFF_ADDR_ID);
}

HotRecord::HotRecord(const SampleRecord& sample)
{
    std::memcpy(stBuf, sample.cdata(), SampleRecord::OFF_ADDR_ID + ChunkAddress::ADDR_ID_LENGTH);
    storeBigEndian<uint32_t>(stBuf + OFF_POPULAR, sample.getPopular());
    stBuf[OFF_EXTENT_IDX] = static_cast<char>(sample.getExtIdx());
}

HotRecord::HotRecord(const HotRecordOld& old)
{
    std::memcpy(stBuf, old.cdata(), HotRecordOld::REC_LENGTH);
}

void HotRecord::addPopular()
{
    addPopularAt(stBuf + OFF_POPULAR);
}

uint32_t HotRecord::getPopular() const
{
    return loadBigEndian<uint32_t>(stBuf + OFF_POPULAR);
}

uint16_t HotRecord::getExtIdx() const
{
    return static_cast<uint8_t>(stBuf[OFF_EXTENT_IDX]);
}

uint64_t HotRecord::getAddrID() const
{
    return loadAddrID(stBuf + OFF_ADDR_ID);
}

LLRecord::LLRecord(const char* hash, const ChunkAddress& addr, bool sampled)
{
    if (hash == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid null hash");
    }
    uint64_t raw = addr.exportData();
    if ((raw & SAMPLED_BIT) != 0) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "format is not compatible");
    }
    if (sampled) {
        raw |= SAMPLED_BIT;
    }
    std::memcpy(stBuf + OFF_CHUNK_HASH, hash, CHUNK_HASH_LENGTH);
    storeBigEndian<uint64_t>(stBuf + OFF_ADDRESS, raw);
}

std::pair<ChunkAddress, bool> LLRecord::getAddress() const
{
    const uint64_t raw = loadBigEndian<uint64_t>(stBuf + OFF_ADDRESS);
    return {ChunkAddress(raw & ~SAMPLED_BIT), (raw & SAMPLED_BIT) != 0};
}

uint64_t LLRecord::getAddrID() const
{
    return getAddress().first.getAddrID();
}

GroupID::GroupID(uint8_t streamID, uint64_t bucketID)
{
    // A wider bucket id would run into the stream bits and name another stream's group.
    checkBucketID(bucketID);
    _id = ChunkAddress::makeAddrID(streamID, bucketID) & ~ID_FILTER;
}

GroupID::GroupID(uint64_t addrID) : _id(addrID & ~ID_FILTER) {}

uint8_t GroupID::getStreamID() const
{
    return static_cast<uint8_t>(_id >> BUCKET_ID_BIT_NUM);
}

uint64_t GroupID::getStartBucketID() const
{
    return _id & BucketIdMax;
}

orvik::Path GroupID::getRelPath() const
{
    if (!isInitialized()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "GroupID not initialized");
    }
    return getPoolIDLayerPath(getStreamID(), getStartBucketID());
}

std::list<orvik::Path> get_layers_by_id(uint64_t id)
{
    std::list<orvik::Path> layers{orvik::Path(orvik::util::sprintf("%lu", static_cast<unsigned long>(id)))};
    while ((id >> GroupID::ID_SHIFT) != 0) {
        id >>= GroupID::ID_SHIFT;
        layers.emplace_front(orvik::util::sprintf("%lu", static_cast<unsigned long>(id)));
    }
    return layers;
}

orvik::Path getIDLayerPath(uint64_t id)
{
    orvik::Path path;
    for (const orvik::Path& layer : get_layers_by_id(id)) {
        path.join(layer);
    }
    return path;
}

orvik::Path getPoolIDLayerPath(uint8_t streamID, uint64_t bucketID)
{
    checkBucketID(bucketID);
    return orvik::Path(orvik::util::sprintf("%d", streamID)).join(getIDLayerPath(bucketID));
}

} // namespace DedupEngine
