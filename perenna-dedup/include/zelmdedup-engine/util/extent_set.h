// Sets of extents, buckets and groups: one sparse bit set per stream id. Each coarser set can be
// derived from the finer one.
#pragma once

#include <array>
#include <bitset>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "zelmdedup-engine/util/bitset.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

class ChunkMapRead;

inline constexpr uint32_t EXTENT_UNIT_BIT_NUM = 8;
inline constexpr uint64_t EXTENT_UNIT_NUM = uint64_t{1} << EXTENT_UNIT_BIT_NUM;

class StreamSet {
public:
    static constexpr size_t STREAM_NUM = 256;

    // Set positions of stream 0 in ascending order, then those of stream 1, and so on.
    class const_iterator {
    public:
        explicit const_iterator(const StreamSet& set);

        bool isEnd() const { return _streamID == STREAM_NUM; }
        uint8_t getStreamID() const { return static_cast<uint8_t>(_streamID); }
        uint64_t getPos() const { return _pos; }
        const_iterator& operator++();

    private:
        // From the front of _streamID on, to the first stream with a position.
        void _settle();

        const StreamSet* _set;
        size_t _streamID = 0;
        uint64_t _pos = BitSet::EOS;
    };

    StreamSet() = default;
    StreamSet(StreamSet&&) noexcept = default;
    StreamSet& operator=(StreamSet&&) noexcept = default;

    uint64_t count() const;
    bool any() const;
    void compact();
    void clear();
    std::pair<uint64_t, uint64_t> getNode() const;
    StreamSet& operator+=(const StreamSet& other);
    StreamSet& operator-=(const StreamSet& other);
    bool compare(const StreamSet& other) const;
    bool contain(const StreamSet& other) const;

    const BitSet& getStream(uint8_t streamID) const { return _setArr[streamID]; }
    const_iterator cbegin() const { return const_iterator(*this); }

protected:
    std::array<BitSet, STREAM_NUM> _setArr;
};

// One extent: the chunk address layout with the extent index (0 to 255) in the low 16 bits.
class ExtentAddress {
public:
    ExtentAddress(uint8_t streamID, uint64_t bucketID, uint16_t etIdx);
    ExtentAddress(uint64_t addrID, uint16_t etIdx);
    explicit ExtentAddress(uint64_t val) : _val(val) {}
    // The extent that holds the chunk.
    explicit ExtentAddress(const ChunkAddress& addr);

    uint64_t getAddrID() const { return _val >> ChunkAddress::CHUNK_BIT_NUM; }
    uint8_t getStreamID() const;
    uint64_t getBucketID() const;
    uint16_t getExtentIdx() const { return static_cast<uint16_t>(_val & ChunkAddress::CHUNK_IDX_FILTER); }
    uint64_t exportData() const { return _val; }

    friend auto operator<=>(const ExtentAddress&, const ExtentAddress&) = default;

private:
    uint64_t _val;
};

// Positions are bucket id * 256 + extent index.
class ExtentSet : public StreamSet {
public:
    class const_iterator : public StreamSet::const_iterator {
    public:
        using StreamSet::const_iterator::const_iterator;

        uint64_t getAddrID() const;
        uint64_t getBucketID() const { return getPos() >> EXTENT_UNIT_BIT_NUM; }
        uint16_t getExtentIdx() const { return static_cast<uint16_t>(getPos() & (EXTENT_UNIT_NUM - 1)); }
        ExtentAddress getExtentAddress() const { return ExtentAddress(getAddrID(), getExtentIdx()); }
    };

    void set(uint64_t addrID, uint16_t etIdx, bool val);
    // All 256 extents of the bucket.
    void set(uint64_t addrID, bool val);
    // The extents a mapping map uses; a zero map uses none.
    void set(const ChunkMapRead& map, bool val);
    void set(const ExtentAddress& addr, bool val);
    bool test(uint64_t addrID, uint16_t etIdx) const;
    bool test(const ExtentAddress& addr) const;
    // Bit e is extent e of the bucket.
    std::bitset<EXTENT_UNIT_NUM> get(uint64_t addrID) const;

    const_iterator cbegin() const { return const_iterator(*this); }

private:
    static uint64_t _pos(uint64_t bucketID, uint16_t etIdx) { return (bucketID << EXTENT_UNIT_BIT_NUM) | etIdx; }
};

// Positions are bucket ids.
class BucketSet : public StreamSet {
public:
    class const_iterator : public StreamSet::const_iterator {
    public:
        using StreamSet::const_iterator::const_iterator;

        uint64_t getAddrID() const;
        uint64_t getBucketID() const { return getPos(); }
    };

    BucketSet() = default;
    // Every bucket with at least one extent in the set.
    explicit BucketSet(const ExtentSet& extents);

    void set(uint64_t addrID, bool val);
    bool test(uint64_t addrID) const;
    // The largest bucket id of the stream in the set, or BitSet::EOS.
    uint64_t getMaxBucketID(uint8_t streamID) const;

    const_iterator cbegin() const { return const_iterator(*this); }
};

// Positions are group numbers: start bucket id >> 10.
class GroupSet : public StreamSet {
public:
    class const_iterator : public StreamSet::const_iterator {
    public:
        using StreamSet::const_iterator::const_iterator;

        GroupID getGroupID() const;
    };

    GroupSet() = default;
    // Every group with at least one bucket in the set.
    explicit GroupSet(const BucketSet& buckets);

    void set(const GroupID& group, bool val);
    bool test(const GroupID& group) const;

    const_iterator cbegin() const { return const_iterator(*this); }
};

} // namespace DedupEngine
