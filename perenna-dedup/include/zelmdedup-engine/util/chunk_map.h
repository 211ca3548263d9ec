// Where a stretch of a backed-up file is stored, in run-length form: from a file offset on, the
// file's chunks are the stored chunks from an address on (possibly the same run several times
// over), or they are zero chunks.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "zelmdedup-engine/util/chunk_address.h"

namespace DedupEngine {

class ChunkMap {
public:
    enum Type : uint8_t { Mapping = 0, Zero = 1 };
    static constexpr uint8_t TypeFilter = 15;
    static constexpr uint8_t InheritBit = 16;

    // Empty: a Mapping map of no chunks.
    ChunkMap() = default;
    // `mapNum` stored chunks from `addr`, repeated `repeat` more times right after.
    ChunkMap(uint64_t offset, const ChunkAddress& addr, uint16_t mapNum, uint16_t repeat, bool isInherit);
    // `zeroCount` zero chunks.
    ChunkMap(uint64_t offset, uint32_t zeroCount, bool isInherit);
    virtual ~ChunkMap() = default;

    // First file offset covered, and the number of file chunks covered.
    virtual uint64_t getOffset() const = 0;
    virtual uint64_t getLength() const = 0;

    Type getType() const { return static_cast<Type>(_type & TypeFilter); }
    bool isInherit() const { return (_type & InheritBit) != 0; }
    bool isZero() const { return getType() == Zero; }
    bool empty() const { return _num == 0; }
    uint64_t getEndOffset() const { return getOffset() + getLengthBytes(); }
    uint64_t getLengthBytes() const { return getLength() * FIXED_CHUNK_LENGTH; }
    bool include(uint64_t offset) const { return getOffset() <= offset && offset < getEndOffset(); }

    uint16_t getMapNum() const;
    ChunkAddress getAddress() const;
    // Position inside one repetition of the stored chunk that holds the file offset.
    uint16_t getAddressShift(uint64_t offset) const;

protected:
    uint8_t _type = Mapping;
    uint64_t _offset = 0;
    ChunkAddress _addr;
    uint32_t _num = 0;
    uint16_t _repeat = 0;
};

// The form maps are read from and written to records in.
class ChunkMapRead : public ChunkMap {
public:
    using ChunkMap::ChunkMap;

    uint64_t getOffset() const override { return _offset; }
    uint64_t getLength() const override { return (uint64_t{_repeat} + 1) * _num; }
    uint16_t getRepeat() const;
    std::string str() const;
    // The pieces of the map inside [startOff, endOff): one map, or up to three when the cut
    // falls inside a repetition.
    std::list<ChunkMapRead> trim(uint64_t startOff, uint64_t endOff) const;

    bool operator==(const ChunkMapRead& other) const;
    bool isIdenticalRegardlessInheritBit(const ChunkMapRead& other) const;
};

// The working form the pipeline grows chunk by chunk and trims to a range. A repeated map cut
// inside a repetition is "broken": it keeps the cut chunk counts and can only be split.
class ChunkMapWrite : public ChunkMap {
public:
    ChunkMapWrite() = default;
    explicit ChunkMapWrite(const ChunkMapRead& map);

    uint64_t getOffset() const override { return _offset + uint64_t{_headIdx} * FIXED_CHUNK_LENGTH; }
    uint64_t getLength() const override { return (uint64_t{_repeat} + 1) * _num - _tailIdx - _headIdx; }

    // Appends `num` stored chunks that follow in the file and in the bucket.
    bool tryExpandMap(uint64_t off, const ChunkAddress& addr, uint16_t num);
    // Takes as many of `count` zero chunks at `off` as fit; returns where the caller goes on and
    // how many zero chunks remain.
    std::pair<uint64_t, uint64_t> tryExpandZero(uint64_t off, uint64_t count);
    // Absorbs `other` when it follows in the file and maps the same stored chunks.
    bool tryRepeat(const ChunkMapWrite& other);
    // Keeps the part inside [startOff, endOff); returns the new end offset.
    uint64_t trim(uint64_t startOff, uint64_t endOff);
    ChunkMapRead convert() const;
    std::list<ChunkMapRead> split() const;

    void resetMap(uint64_t offset, const ChunkAddress& addr, uint16_t mapNum);
    void setInherit() { _type |= InheritBit; }
    void clear() { *this = ChunkMapWrite(); }
    bool isBroken() const { return _repeat != 0 && (_headIdx != 0 || _tailIdx != 0); }

private:
    void _compact();

    uint32_t _headIdx = 0;
    uint32_t _tailIdx = 0;
};

} // namespace DedupEngine
