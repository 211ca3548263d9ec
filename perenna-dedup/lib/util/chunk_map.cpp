/*
 * Describes runs of fixed-size chunks in a file, either mapped to a bucket address or all zero,
 * and grows, repeats, trims and splits them. A mapped run shows _num stored chunks _repeat + 1
 * times in a row from _offset. The try methods merge only what directly follows the map's end, and
 * convert turns the result into a readable map. Trimming a repeated run can cut into a copy;
 * _headIdx and _tailIdx hold that cut until split turns the rest into intact maps.
 */
#include "zelmdedup-engine/util/chunk_map.h"

#include <algorithm>
#include <limits>

#include "orvik/exception/throw.h"
#include "orvik/util/sprintf.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

namespace engine_error = orvik::exception::DedupEngine;

// Whole chunks between two chunk-aligned offsets.
uint64_t trim_chunk_count(uint64_t left, uint64_t right)
{
    if (left >= right || left % FIXED_CHUNK_LENGTH != 0 || right % FIXED_CHUNK_LENGTH != 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "left[%lu], right[%lu]", static_cast<unsigned long>(left),
                    static_cast<unsigned long>(right));
    }
    return (right - left) / FIXED_CHUNK_LENGTH;
}

uint8_t typeByte(ChunkMap::Type type, bool isInherit)
{
    return static_cast<uint8_t>(type | (isInherit ? ChunkMap::InheritBit : 0));
}

} // namespace

ChunkMap::ChunkMap(uint64_t offset, const ChunkAddress& addr, uint16_t mapNum, uint16_t repeat, bool isInherit)
    : _type(typeByte(Mapping, isInherit)), _offset(offset), _addr(addr), _num(mapNum), _repeat(repeat)
{}

// A zero run uses _num as a plain 32-bit chunk count and is given no address.
ChunkMap::ChunkMap(uint64_t offset, uint32_t zeroCount, bool isInherit)
    : _type(typeByte(Zero, isInherit)), _offset(offset), _num(zeroCount)
{}

uint16_t ChunkMap::getMapNum() const
{
    if (isZero()) {
        ORVIK_THROW(engine_error::DedupException, "Invalid type for chunk map number[%u]",
                    static_cast<unsigned>(_type));
    }
    return static_cast<uint16_t>(_num);
}

ChunkAddress ChunkMap::getAddress() const
{
    if (isZero() || empty()) {
        ORVIK_THROW(engine_error::DedupException, "Invalid type to get address[%u]", static_cast<unsigned>(_type));
    }
    return _addr;
}

uint16_t ChunkMap::getAddressShift(uint64_t offset) const
{
    if (isZero() || empty()) {
        ORVIK_THROW(engine_error::DedupException, "Invalid type to get address shift[%u]",
                    static_cast<unsigned>(_type));
    }
    if (!include(offset)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "offset not in chunk map[%lu]",
                    static_cast<unsigned long>(offset));
    }
    // The modulo folds each repeated copy back onto the stored chunks: with _num 4, an offset 6
    // chunks past _offset lies in the second copy and gives shift 2.
    return static_cast<uint16_t>(((offset - _offset) / FIXED_CHUNK_LENGTH) % _num);
}

uint16_t ChunkMapRead::getRepeat() const
{
    if (isZero()) {
        ORVIK_THROW(engine_error::DedupException, "Invalid type for repeat[%u]", static_cast<unsigned>(getType()));
    }
    return _repeat;
}

std::string ChunkMapRead::str() const
{
    return orvik::util::sprintf("ChunkMapRead { isInherit[%d], offset[%lu], length[%lu], endOffset[%lu], type[%d] }",
                                isInherit() ? 1 : 0, static_cast<unsigned long>(getOffset()),
                                static_cast<unsigned long>(getLengthBytes()),
                                static_cast<unsigned long>(getEndOffset()), static_cast<int>(getType()));
}

// Works on a writable copy, so this map is unchanged. A cut on copy boundaries, or one that leaves
// part of a single copy, gives one map; other cuts give the pieces from split.
std::list<ChunkMapRead> ChunkMapRead::trim(uint64_t startOff, uint64_t endOff) const
{
    ChunkMapWrite map(*this);
    map.trim(startOff, endOff);
    if (map.isBroken()) {
        return map.split();
    }
    return {map.convert()};
}

// _type still holds the inherit bit, so maps that differ only in inheritance are unequal here.
bool ChunkMapRead::operator==(const ChunkMapRead& other) const
{
    return _type == other._type && isIdenticalRegardlessInheritBit(other);
}

bool ChunkMapRead::isIdenticalRegardlessInheritBit(const ChunkMapRead& other) const
{
    return getType() == other.getType() && _offset == other._offset && _addr == other._addr && _num == other._num &&
           _repeat == other._repeat;
}

ChunkMapWrite::ChunkMapWrite(const ChunkMapRead& map) : ChunkMap(map) {}

// Appends stored chunks if they continue the map both in the file and in the bucket. False means
// nothing changed and the caller needs another map; a run past the bucket's end throws, also
// before any change.
bool ChunkMapWrite::tryExpandMap(uint64_t off, const ChunkAddress& addr, uint16_t num)
{
    // A map's stored chunks never run past the end of their bucket.
    const auto checkInBucket = [&](const ChunkAddress& first, uint64_t count) {
        if (first.getChunkIdx() + count > BUCKET_MAX_CHUNK_NUM) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk address");
        }
    };
    if (empty()) {
        checkInBucket(addr, num);
        resetMap(off, addr, num);
        return true;
    }
    // A repeated map cannot take more chunks, since a larger _num would lengthen each copy and not
    // just the end.
    if (isZero() || _repeat != 0 || isInherit() || off != getEndOffset() || !_addr.isNext(addr, _num, true)) {
        return false;
    }
    checkInBucket(_addr, uint64_t{_num} + num);
    _num += num;
    return true;
}

// Returns the part that did not fit, as its offset and chunk count. From an empty map, 5 zero
// chunks at off give {off + 5 chunks, 0}; a map they cannot extend hands the input back.
std::pair<uint64_t, uint64_t> ChunkMapWrite::tryExpandZero(uint64_t off, uint64_t count)
{
    if (empty()) {
        *this = ChunkMapWrite();
        _type = Zero;
        _offset = off;
    } else if (!isZero() || isInherit() || off != getEndOffset()) {
        return {off, count};
    }
    // _num is 32 bits wide, so near the limit only the remaining room is taken and the caller gets
    // the rest back.
    const uint64_t taken = std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max() - _num);
    _num += static_cast<uint32_t>(taken);
    return {off + taken * FIXED_CHUNK_LENGTH, count - taken};
}

bool ChunkMapWrite::tryRepeat(const ChunkMapWrite& other)
{
    if (isZero() || other.isZero() || isBroken() || other.isBroken() || isInherit() != other.isInherit() ||
        _num != other._num || _addr != other._addr || other._offset != getEndOffset()) {
        return false;
    }
    // Repeats 2 and 3 stand for 3 and 4 copies, together 7, so the merged repeat is 6. Adding in
    // 32 bits lets a result above 65535 be seen and refused rather than wrapped.
    const uint32_t repeat = uint32_t{_repeat} + other._repeat + 1;
    if (repeat > std::numeric_limits<uint16_t>::max()) {
        return false;
    }
    _repeat = static_cast<uint16_t>(repeat);
    return true;
}

// Narrows the map to its overlap with the range and returns the new end offset. A bound outside
// the map cuts nothing on its side and needs no alignment; a range that misses the map throws.
uint64_t ChunkMapWrite::trim(uint64_t startOff, uint64_t endOff)
{
    if (startOff >= endOff || getOffset() >= endOff || startOff >= getEndOffset()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid trim range[%lu][%lu], map[%lu][%lu]",
                    static_cast<unsigned long>(startOff), static_cast<unsigned long>(endOff),
                    static_cast<unsigned long>(getOffset()), static_cast<unsigned long>(getEndOffset()));
    }
    // Both cuts are computed before anything changes, so a bad bound leaves the map as it was.
    const uint64_t head = getOffset() < startOff ? trim_chunk_count(getOffset(), startOff) : 0;
    const uint64_t tail = endOff < getEndOffset() ? trim_chunk_count(endOff, getEndOffset()) : 0;
    if (_repeat != 0) {
        _headIdx += static_cast<uint32_t>(head);
        _tailIdx += static_cast<uint32_t>(tail);
        _compact();
        return getEndOffset();
    }
    _offset += head * FIXED_CHUNK_LENGTH;
    if (!isZero()) {
        _addr.advance(head, true);
    }
    // At least one chunk stays, since the range overlaps the map and the cuts are aligned: 10
    // chunks with head 2 and tail 3 leave 5.
    _num -= static_cast<uint32_t>(head + tail);
    return getEndOffset();
}

// Takes whole cut copies off _repeat and keeps the partial cuts. With _num 4, _repeat 3, head 6
// and tail 5, each side drops one copy, leaving _repeat 1, head 2 and tail 1: 8 chunks minus 3 are
// the 5 that remain of 16.
void ChunkMapWrite::_compact()
{
    if (_num == 0) {
        return;
    }
    if (_headIdx >= _num) {
        const uint32_t folded = _headIdx / _num;
        _repeat -= static_cast<uint16_t>(folded);
        _offset += uint64_t{folded} * _num * FIXED_CHUNK_LENGTH;
        _headIdx %= _num;
    }
    if (_tailIdx >= _num) {
        _repeat -= static_cast<uint16_t>(_tailIdx / _num);
        _tailIdx %= _num;
    }
    // With one copy left, the cuts can move into the address and length, which makes the map a
    // plain run again.
    if (_repeat == 0) {
        _offset += uint64_t{_headIdx} * FIXED_CHUNK_LENGTH;
        _addr.advance(_headIdx, true);
        _num -= _headIdx + _tailIdx;
        _headIdx = 0;
        _tailIdx = 0;
    }
}

ChunkMapRead ChunkMapWrite::convert() const
{
    if (isBroken()) {
        ORVIK_THROW(engine_error::DedupException, "try to convert not intact chunk map");
    }
    if (isZero()) {
        return ChunkMapRead(_offset, _num, isInherit());
    }
    return ChunkMapRead(_offset, _addr, static_cast<uint16_t>(_num), _repeat, isInherit());
}

// Walks chunk indexes counted from _offset. With _num 4, _repeat 2, head 2 and tail 1 it goes from
// 2 to 11 and yields the last 2 chunks of the first copy, one whole copy with repeat 0, and the
// first 3 chunks of the last.
std::list<ChunkMapRead> ChunkMapWrite::split() const
{
    if (!isBroken()) {
        ORVIK_THROW(engine_error::DedupException, "try to split intact chunk map[%u], type[%u]", _num,
                    static_cast<unsigned>(_type));
    }
    std::list<ChunkMapRead> maps;
    const uint64_t end = _headIdx + getLength();
    uint64_t cur = _headIdx;
    while (cur < end) {
        const uint64_t shift = cur % _num;
        const uint64_t offset = _offset + cur * FIXED_CHUNK_LENGTH;
        if (shift != 0) {
            const uint64_t count = std::min<uint64_t>(end - cur, _num - shift);
            // Advances a copy of the address, since the later pieces start again at _addr.
            maps.emplace_back(offset, ChunkAddress(_addr).advance(shift, true), static_cast<uint16_t>(count), 0,
                              isInherit());
        } else if (end - cur < _num) {
            maps.emplace_back(offset, _addr, static_cast<uint16_t>(end - cur), 0, isInherit());
        } else {
            maps.emplace_back(offset, _addr, static_cast<uint16_t>(_num), static_cast<uint16_t>((end - cur) / _num - 1),
                              isInherit());
        }
        cur += maps.back().getLength();
    }
    if (cur != end) {
        ORVIK_THROW(engine_error::DedupException, "Invalid workflow[%u][%u]", static_cast<unsigned>(cur),
                    static_cast<unsigned>(end));
    }
    return maps;
}

// Starts from a fresh object, so the old repeat and partial cuts do not survive into the new run.
void ChunkMapWrite::resetMap(uint64_t offset, const ChunkAddress& addr, uint16_t mapNum)
{
    *this = ChunkMapWrite();
    _offset = offset;
    _addr = addr;
    _num = mapNum;
}

} // namespace DedupEngine
