/*
 * Keeps sets of extents, buckets and groups as one BitSet per stream, with the stream ID as the
 * index into _setArr. An address ID is split into stream and bucket, and the bucket, together with
 * the extent index where there is one, gives the position in that stream's BitSet. The sets can be
 * coarsened one way: a BucketSet is built from an ExtentSet and a GroupSet from a BucketSet, each
 * marking a unit as soon as one member is set. The iterators go through the streams in ascending
 * order and follow front() and next() within each.
 */
#include "zelmdedup-engine/util/extent_set.h"

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/chunk_map.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

constexpr uint64_t ExtentIdxMax = EXTENT_UNIT_NUM - 1;
constexpr uint64_t GroupNumFilter = (uint64_t{1} << (BUCKET_ID_BIT_NUM - GroupID::ID_SHIFT)) - 1;

// The smallest set position >= start.
uint64_t lowerBound(const BitSet& set, uint64_t start)
{
    return set.test(start) ? start : set.next(start);
}

} // namespace

StreamSet::const_iterator::const_iterator(const StreamSet& set) : _set(&set)
{
    _settle();
}

// Moves to the first set position of stream _streamID or, if that stream is empty, of the next one
// that has any. When none is left, _streamID is STREAM_NUM and _pos stays EOS.
void StreamSet::const_iterator::_settle()
{
    for (; _streamID < STREAM_NUM; ++_streamID) {
        _pos = _set->_setArr[_streamID].front();
        if (_pos != BitSet::EOS) {
            return;
        }
    }
}

StreamSet::const_iterator& StreamSet::const_iterator::operator++()
{
    if (isEnd()) {
        return *this;
    }
    _pos = _set->_setArr[_streamID].next(_pos);
    if (_pos == BitSet::EOS) {
        ++_streamID;
        _settle();
    }
    return *this;
}

uint64_t StreamSet::count() const
{
    uint64_t total = 0;
    for (const BitSet& set : _setArr) {
        total += set.count();
    }
    return total;
}

bool StreamSet::any() const
{
    for (const BitSet& set : _setArr) {
        if (set.any()) {
            return true;
        }
    }
    return false;
}

void StreamSet::compact()
{
    for (BitSet& set : _setArr) {
        set.compact();
    }
}

void StreamSet::clear()
{
    for (BitSet& set : _setArr) {
        set.clear();
    }
}

std::pair<uint64_t, uint64_t> StreamSet::getNode() const
{
    std::pair<uint64_t, uint64_t> total{0, 0};
    for (const BitSet& set : _setArr) {
        const auto [inner, leaves] = set.getNode();
        total.first += inner;
        total.second += leaves;
    }
    return total;
}

StreamSet& StreamSet::operator+=(const StreamSet& other)
{
    for (size_t s = 0; s < STREAM_NUM; ++s) {
        _setArr[s] += other._setArr[s];
    }
    return *this;
}

StreamSet& StreamSet::operator-=(const StreamSet& other)
{
    for (size_t s = 0; s < STREAM_NUM; ++s) {
        _setArr[s] -= other._setArr[s];
    }
    return *this;
}

bool StreamSet::compare(const StreamSet& other) const
{
    for (size_t s = 0; s < STREAM_NUM; ++s) {
        if (!_setArr[s].compare(other._setArr[s])) {
            return false;
        }
    }
    return true;
}

bool StreamSet::contain(const StreamSet& other) const
{
    for (size_t s = 0; s < STREAM_NUM; ++s) {
        if (!_setArr[s].contain(other._setArr[s])) {
            return false;
        }
    }
    return true;
}

ExtentAddress::ExtentAddress(uint8_t streamID, uint64_t bucketID, uint16_t etIdx)
    : ExtentAddress(ChunkAddress(streamID, bucketID, 0).getAddrID(), etIdx)
{}

// The extent index takes the low CHUNK_BIT_NUM bits under the address ID, so it must fit in them
// or it would change the address.
ExtentAddress::ExtentAddress(uint64_t addrID, uint16_t etIdx) : _val((addrID << ChunkAddress::CHUNK_BIT_NUM) | etIdx) {}

ExtentAddress::ExtentAddress(const ChunkAddress& addr)
    : ExtentAddress(addr.getAddrID(), static_cast<uint16_t>(addr.getChunkIdx() >> EXTENT_CHUNK_BIT_NUM))
{}

uint8_t ExtentAddress::getStreamID() const
{
    return ChunkAddress::parseAddrID(getAddrID()).first;
}

uint64_t ExtentAddress::getBucketID() const
{
    return ChunkAddress::parseAddrID(getAddrID()).second;
}

uint64_t ExtentSet::const_iterator::getAddrID() const
{
    return ChunkAddress::makeAddrID(getStreamID(), getBucketID());
}

void ExtentSet::set(uint64_t addrID, uint16_t etIdx, bool val)
{
    // Extents of a bucket lie side by side, so a larger index would land in the next bucket's
    // positions. Writing one is an error, while test() just answers false.
    if (etIdx > ExtentIdxMax) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Not suppot etIdx[%u]",
                    static_cast<unsigned>(etIdx));
    }
    const auto [streamID, bucketID] = ChunkAddress::parseAddrID(addrID);
    _setArr[streamID].set(_pos(bucketID, etIdx), val);
}

void ExtentSet::set(uint64_t addrID, bool val)
{
    // The counter has 16 bits, so the loop only ends while ExtentIdxMax is below 65535.
    for (uint16_t etIdx = 0; etIdx <= ExtentIdxMax; ++etIdx) {
        set(addrID, etIdx, val);
    }
}

void ExtentSet::set(const ChunkMapRead& map, bool val)
{
    if (map.isZero()) {
        return;
    }
    // Repetitions reuse the same chunks, so one pass over the mapped chunks covers the map.
    const ChunkAddress first = map.getAddress();
    const uint64_t chunkIdx = first.getChunkIdx();
    // The end is rounded up so that a partly covered last extent counts too. If an extent had 8
    // chunks, 4 chunks from index 6 on would give (6 + 4 + 7) >> 3 = 2, marking extents 0 and 1.
    const uint64_t endExtent = (chunkIdx + map.getMapNum() + EXTENT_CHUNK_NUM - 1) >> EXTENT_CHUNK_BIT_NUM;
    for (uint64_t etIdx = chunkIdx >> EXTENT_CHUNK_BIT_NUM; etIdx < endExtent; ++etIdx) {
        set(first.getAddrID(), static_cast<uint16_t>(etIdx), val);
    }
}

void ExtentSet::set(const ExtentAddress& addr, bool val)
{
    set(addr.getAddrID(), addr.getExtentIdx(), val);
}

bool ExtentSet::test(uint64_t addrID, uint16_t etIdx) const
{
    if (etIdx > ExtentIdxMax) {
        return false;
    }
    const auto [streamID, bucketID] = ChunkAddress::parseAddrID(addrID);
    return _setArr[streamID].test(_pos(bucketID, etIdx));
}

bool ExtentSet::test(const ExtentAddress& addr) const
{
    return test(addr.getAddrID(), addr.getExtentIdx());
}

std::bitset<EXTENT_UNIT_NUM> ExtentSet::get(uint64_t addrID) const
{
    const auto [streamID, bucketID] = ChunkAddress::parseAddrID(addrID);
    const BitSet& set = _setArr[streamID];
    const uint64_t start = _pos(bucketID, 0);
    std::bitset<EXTENT_UNIT_NUM> extents;
    // The search runs on into later buckets, so the distance from start ends it; EOS is tested
    // first because it is no position.
    for (uint64_t pos = lowerBound(set, start); pos != BitSet::EOS && pos - start < EXTENT_UNIT_NUM;
         pos = set.next(pos)) {
        extents.set(pos - start);
    }
    return extents;
}

uint64_t BucketSet::const_iterator::getAddrID() const
{
    return ChunkAddress::makeAddrID(getStreamID(), getBucketID());
}

BucketSet::BucketSet(const ExtentSet& extents)
{
    for (size_t s = 0; s < STREAM_NUM; ++s) {
        const BitSet& source = extents.getStream(static_cast<uint8_t>(s));
        // After a bucket is set, the search goes on behind its last extent.
        for (uint64_t pos = source.front(); pos != BitSet::EOS; pos = source.next(pos | (EXTENT_UNIT_NUM - 1))) {
            // The low EXTENT_UNIT_BIT_NUM bits are the extent, the rest the bucket. With 3 such
            // bits, position 10 marks bucket 1, and OR with 7 gives 15, so the search resumes with
            // bucket 2.
            _setArr[s].set(pos >> EXTENT_UNIT_BIT_NUM, true);
        }
    }
}

void BucketSet::set(uint64_t addrID, bool val)
{
    const auto [streamID, bucketID] = ChunkAddress::parseAddrID(addrID);
    _setArr[streamID].set(bucketID, val);
}

bool BucketSet::test(uint64_t addrID) const
{
    const auto [streamID, bucketID] = ChunkAddress::parseAddrID(addrID);
    return _setArr[streamID].test(bucketID);
}

uint64_t BucketSet::getMaxBucketID(uint8_t streamID) const
{
    return _setArr[streamID].back();
}

GroupID GroupSet::const_iterator::getGroupID() const
{
    // Positions are group numbers; shifting back up gives the first bucket ID of the group, the
    // value set() and test() shift down again.
    return GroupID(getStreamID(), getPos() << GroupID::ID_SHIFT);
}

GroupSet::GroupSet(const BucketSet& buckets)
{
    for (size_t s = 0; s < STREAM_NUM; ++s) {
        const BitSet& source = buckets.getStream(static_cast<uint8_t>(s));
        // As above for buckets, one member decides: the search leaves a group once its first set
        // bucket has marked it.
        for (uint64_t bucketID = source.front(); bucketID != BitSet::EOS;
             bucketID = source.next(bucketID | GroupID::ID_FILTER)) {
            _setArr[s].set((bucketID >> GroupID::ID_SHIFT) & GroupNumFilter, true);
        }
    }
}

void GroupSet::set(const GroupID& group, bool val)
{
    _setArr[group.getStreamID()].set(group.getStartBucketID() >> GroupID::ID_SHIFT, val);
}

bool GroupSet::test(const GroupID& group) const
{
    return _setArr[group.getStreamID()].test(group.getStartBucketID() >> GroupID::ID_SHIFT);
}

} // namespace DedupEngine
