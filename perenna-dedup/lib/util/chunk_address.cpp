/*
 * Packs a chunk's location into one 64-bit word: stream id on top, bucket id in the middle, chunk
 * index at the bottom. The word is optional, and the accessors read it through _checkAddressSet,
 * which throws while it is unset. An address id is the same word without the chunk index, so it
 * names a bucket within a stream.
 */
#include "zelmdedup-engine/util/chunk_address.h"

#include "orvik/exception/throw.h"
#include "orvik/util/sprintf.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

constexpr uint32_t StreamShift = BUCKET_ID_BIT_NUM + ChunkAddress::CHUNK_BIT_NUM;
// Serves both as the highest bucket id and as the mask for its bits, which requires MAX_BUCKET_NUM
// to be a power of two.
constexpr uint64_t BucketIdFilter = MAX_BUCKET_NUM - 1;

// Takes 128 bits so that advance can pass an oversized sum unwrapped. An id above the limit would
// spill into the stream bits; the message shows only its low bits.
uint64_t checkedBucketID(unsigned __int128 bucketID)
{
    if (bucketID > BucketIdFilter) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid bucketID[%lu]",
                    static_cast<unsigned long>(bucketID));
    }
    return static_cast<uint64_t>(bucketID);
}

} // namespace

ChunkAddress::ChunkAddress(uint8_t streamID, uint64_t bucketID, uint16_t chunkIdx)
    : _data((uint64_t{streamID} << StreamShift) | (checkedBucketID(bucketID) << CHUNK_BIT_NUM) | chunkIdx)
{}

ChunkAddress::ChunkAddress(uint64_t addrID, uint16_t chunkIdx) : _data((addrID << CHUNK_BIT_NUM) | chunkIdx) {}

ChunkAddress::ChunkAddress(uint64_t data)
{
    const uint64_t chunkIdx = data & CHUNK_IDX_FILTER;
    // The index is checked because the bits of its field alone do not guarantee an index that a
    // bucket can hold.
    if (chunkIdx >= BUCKET_MAX_CHUNK_NUM) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid ChunkIdx[%u]", static_cast<unsigned>(chunkIdx));
    }
    _data = data;
}

uint64_t ChunkAddress::makeAddrID(uint8_t streamID, uint64_t bucketID)
{
    // bucketID must fit its field, as higher bits would be ORed into the stream id.
    return (uint64_t{streamID} << BUCKET_ID_BIT_NUM) | bucketID;
}

std::pair<uint8_t, uint64_t> ChunkAddress::parseAddrID(uint64_t addrID)
{
    return {static_cast<uint8_t>(addrID >> BUCKET_ID_BIT_NUM), addrID & BucketIdFilter};
}

uint64_t ChunkAddress::_checkAddressSet() const
{
    if (!_data) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure,
                    "ChunkAddress has not been set, should not call other member function");
    }
    return *_data;
}

uint64_t ChunkAddress::getAddrID() const
{
    return _checkAddressSet() >> CHUNK_BIT_NUM;
}

uint8_t ChunkAddress::getStreamID() const
{
    return static_cast<uint8_t>(_checkAddressSet() >> StreamShift);
}

uint64_t ChunkAddress::getBucketID() const
{
    return (_checkAddressSet() >> CHUNK_BIT_NUM) & BucketIdFilter;
}

uint16_t ChunkAddress::getChunkIdx() const
{
    return static_cast<uint16_t>(_checkAddressSet() & CHUNK_IDX_FILTER);
}

uint64_t ChunkAddress::exportData() const
{
    return _checkAddressSet();
}

ChunkAddress& ChunkAddress::advance(uint64_t n, bool inplace)
{
    const uint64_t data = _checkAddressSet();
    if (inplace) {
        // A carry out of the index field is masked off, so the stream and bucket ids stay as they
        // are.
        _data = (data & ~CHUNK_IDX_FILTER) | ((data + n) & CHUNK_IDX_FILTER);
        return *this;
    }
    // Wide arithmetic: a huge n must overflow the bucket id check, not wrap around it.
    const unsigned __int128 linear = static_cast<unsigned __int128>(getChunkIdx()) + n;
    // Index and step are added as one linear count, and whole buckets are carried over: from the
    // last index of a bucket, a step of 1 gives index 0 of the next bucket. The stream id does not
    // change.
    const unsigned __int128 bucketID = getBucketID() + (linear >> BUCKET_CHUNK_BIT_NUM);
    *this = ChunkAddress(getStreamID(), checkedBucketID(bucketID),
                         static_cast<uint16_t>(linear & (BUCKET_MAX_CHUNK_NUM - 1)));
    return *this;
}

bool ChunkAddress::isNext(const ChunkAddress& other, uint64_t n, bool inplace) const
{
    const uint64_t data = _checkAddressSet();
    if (inplace) {
        // A step larger than the index field cannot stay in the bucket, so the answer is false
        // before other is even read.
        if (n > CHUNK_IDX_FILTER) {
            return false;
        }
        return other._checkAddressSet() == data + n;
    }
    // Advances a copy, so this address is unchanged. A step past the last bucket throws instead of
    // returning false.
    ChunkAddress next(*this);
    next.advance(n, false);
    return other._checkAddressSet() == *next._data;
}

std::string ChunkAddress::str() const
{
    if (!_data) {
        return "addr not set";
    }
    return orvik::util::sprintf("addr[%u][%lu][%u]", static_cast<unsigned>(getStreamID()),
                                static_cast<unsigned long>(getBucketID()), static_cast<unsigned>(getChunkIdx()));
}

} // namespace DedupEngine
