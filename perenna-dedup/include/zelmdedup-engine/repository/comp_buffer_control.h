// Block-buffered reading of one composition record's map array: blocks of 2048 records, an
// optional running map CRC (sequential mode only), a cache (one block, or an LRU of 128 for random
// access) and the file offset at which each block read so far ends, so a seek can bisect.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orvik/cache"
#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/repository/composition_file.h"
#include "zelmdedup-engine/util/chunk_map_record.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

// The record being read: its head offset, map count and map CRC, and the CRC of the bytes so far.
struct CompRecord {
    CompRecord(uint64_t headOff_, uint64_t mapNum_, uint32_t mapCrc_)
        : headOff(headOff_), mapNum(mapNum_), mapCrc(mapCrc_)
    {}

    // Chains each block onto the running CRC, so the result matches only if every byte of the map
    // array passes through once and in file order.
    void updateCRC(const char* data, size_t length) { _checkCrc = orvik::crc32(_checkCrc, data, length); }
    bool isCorrectCRC() const { return _checkCrc == mapCrc; }
    void rewind() { _checkCrc = 0; }

    const uint64_t headOff;
    const uint64_t mapNum;
    const uint32_t mapCrc;

private:
    uint32_t _checkCrc = 0;
};

// One block of map records.
template <typename REC> class MapBuffer {
public:
    static constexpr uint32_t COUNT = 2048;

    MapBuffer(std::unique_ptr<char[]> pBuf, uint32_t count) : _pBuf(std::move(pBuf)), _count(count)
    {
        // An empty block is refused here, so the last-map index in getEndOffset cannot wrap below
        // zero unless clear() has emptied the buffer.
        if (!_pBuf || _count == 0) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "pBuf[%p], count[%u]", static_cast<void*>(_pBuf.get()),
                        _count);
        }
    }

    uint32_t getCount() const { return _count; }
    const char* data() const { return _pBuf.get(); }
    ChunkMapRead getChunkMap(uint32_t i) const { return REC::parse(_record(i)); }
    uint64_t getChunkMapOffset(uint32_t i) const { return getChunkMap(i).getOffset(); }
    // The file offset just past the block's last map.
    uint64_t getEndOffset() const
    {
        if (_count == 0) {
            _invalidRange();
        }
        // The last map stands for the whole block, which relies on maps being stored in ascending
        // file offset.
        return getChunkMap(_count - 1).getEndOffset();
    }
    void clear()
    {
        _pBuf.reset();
        _count = 0;
    }

private:
    const char* _record(uint32_t i) const
    {
        if (!_pBuf || i >= _count) {
            _invalidRange();
        }
        return _pBuf.get() + size_t{i} * REC::LENGTH;
    }
    [[noreturn]] static void _invalidRange()
    {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Access invalid MapBuffer range");
    }

    std::unique_ptr<char[]> _pBuf;
    uint32_t _count;
};

// Owns the blocks it hands out. A returned pointer lasts until that block is replaced, evicted or
// cleared, so in single-block mode the next set() ends it.
template <typename REC> class BufferCache {
public:
    static constexpr size_t MULTI_CAPACITY = 128;

    explicit BufferCache(bool blMulti) : _blMulti(blMulti) {}

    const MapBuffer<REC>* get(uint64_t bidx)
    {
        if (_blMulti) {
            return _mCache.get(bidx);
        }
        return _sCache && _sCache->first == bidx ? &_sCache->second : nullptr;
    }
    const MapBuffer<REC>* set(uint64_t bidx, MapBuffer<REC>&& buffer)
    {
        if (_blMulti) {
            return _mCache.set(bidx, std::move(buffer));
        }
        _sCache.reset();
        _sCache.emplace(bidx, std::move(buffer));
        return &_sCache->second;
    }
    void clear()
    {
        _mCache.clear();
        _sCache.reset();
    }

private:
    const bool _blMulti;
    // With 20-byte records a full cache holds 128 x 40960 bytes, or 5 MiB.
    orvik::LRUCache<uint64_t, MapBuffer<REC>, MULTI_CAPACITY> _mCache;
    std::optional<std::pair<uint64_t, MapBuffer<REC>>> _sCache;
};

// End offsets of the blocks read so far, in block order.
class OffsetMap {
public:
    void reset(size_t reserve)
    {
        _vEndOff.clear();
        _vEndOff.reserve(reserve);
    }
    size_t size() const { return _vEndOff.size(); }
    uint64_t endOf(uint64_t bidx) const { return _vEndOff[bidx]; }
    // Entries are appended in block order and never changed. With blocks 0 and 1 known, index 1 is
    // compared with its stored end, index 2 is appended and index 3 is refused. A block read again
    // after eviction must therefore end where it did the first time.
    void record(uint64_t bidx, uint64_t endOff)
    {
        if (bidx < _vEndOff.size()) {
            if (_vEndOff[bidx] != endOff) {
                ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "ChunkMap offset mismatch[%lu][%lu]",
                            static_cast<unsigned long>(_vEndOff[bidx]), static_cast<unsigned long>(endOff));
            }
            return;
        }
        if (bidx > _vEndOff.size()) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "buffer index out of order[%zu][%zu]",
                        static_cast<size_t>(bidx), _vEndOff.size());
        }
        _vEndOff.push_back(endOff);
    }
    // The first known block that ends after `fileOff`.
    std::optional<uint64_t> firstEndingAfter(uint64_t fileOff) const
    {
        // Ends are exclusive, hence the strict comparison. With ends 100 and 200, offset 99 gives
        // block 0, offset 100 gives block 1 and offset 200 gives nothing. The bisection needs
        // ascending ends.
        const auto found = std::upper_bound(_vEndOff.begin(), _vEndOff.end(), fileOff);
        if (found == _vEndOff.end()) {
            return std::nullopt;
        }
        return static_cast<uint64_t>(found - _vEndOff.begin());
    }

private:
    std::vector<uint64_t> _vEndOff;
};

// Reads one record at a time from a file it only references, so the file must outlive it.
// prepare() selects the record and must come before any read. Sequential mode accepts only the
// next block or the cached one; random mode repositions freely, but a block's first read must
// still follow that of its predecessor.
template <typename REC> class BufferControl {
public:
    BufferControl(CompositionFile& file, bool blRandAccess, bool blCheck)
        : _cFile(file), _blRandAccess(blRandAccess), _blCheck(blCheck), _cache(blRandAccess)
    {}

    void prepare(uint64_t headOff, uint64_t mapNum, uint32_t mapCrc)
    {
        // Cache keys are bare block indexes, so blocks of the previous record would otherwise be
        // served for this one.
        _cache.clear();
        // Rounds up without adding to mapNum first, which could overflow: 5000 maps give 2 full
        // blocks plus one for the remaining 904.
        const uint64_t blocks = mapNum / MapBuffer<REC>::COUNT + (mapNum % MapBuffer<REC>::COUNT != 0 ? 1 : 0);
        // The count comes from a stored head: reserve no more than a sane number of entries up front.
        _offMap.reset(static_cast<size_t>(std::min<uint64_t>(blocks, 4096)));
        _bidx = 0;
        _pRec = std::make_unique<CompRecord>(headOff, mapNum, mapCrc);
        _cFile.setCurOffset(headOff + COMP_HEAD_LENGTH, 0);
    }

    void rewind()
    {
        if (!_pRec) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "rewind composition before prepare()");
        }
        // Random reads set their own file position, so cached blocks and known end offsets stay
        // usable for the same record.
        if (_blRandAccess) {
            _bidx = 0;
            _pRec->rewind();
            return;
        }
        // Sequential mode has to move the file back and restart the CRC. The arguments are passed
        // by value, so prepare() may replace _pRec while using them.
        prepare(_pRec->headOff, _pRec->mapNum, _pRec->mapCrc);
    }

    const MapBuffer<REC>* read()
    {
        // The index advances only after the read returns, so a throwing read leaves it on the same
        // block. It also advances when the end gives null.
        const MapBuffer<REC>* buffer = read(_bidx);
        ++_bidx;
        return buffer;
    }

    const MapBuffer<REC>* read(uint64_t bidx)
    {
        if (!_pRec) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "read composition before prepare()");
        }
        const uint64_t first = bidx * MapBuffer<REC>::COUNT;
        // The first test stops huge indexes whose product wraps: 2^53 x 2048 becomes 0 and would
        // pass the second. The second catches an exact multiple: with 4096 maps, block 2 starts at
        // 4096 and is past the end.
        if (bidx >= _pRec->mapNum / MapBuffer<REC>::COUNT + 1 || first >= _pRec->mapNum) {
            return nullptr;
        }
        // A hit touches neither the file position nor the CRC, so repeating the current block does
        // not disturb sequential reading.
        if (const MapBuffer<REC>* cached = _cache.get(bidx)) {
            return cached;
        }
        // With 20-byte records and a head at 64, block 1 starts at 64 + 32 + 40960 = 41056.
        const uint64_t blockOff = _pRec->headOff + COMP_HEAD_LENGTH + bidx * MapBuffer<REC>::COUNT * REC::LENGTH;
        if (!_blRandAccess && _cFile.getCurOffset() != blockOff) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "try to jump in sequential read mode");
        }
        _cFile.setCurOffset(blockOff, 0);
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(_pRec->mapNum - first, MapBuffer<REC>::COUNT));
        const size_t bytes = size_t{count} * REC::LENGTH;
        auto data = std::make_unique<char[]>(bytes);
        _cFile.read(data.get(), bytes);
        if (_blCheck) {
            _pRec->updateCRC(data.get(), bytes);
            // The CRC covers the whole map array, so a mismatch surfaces only with the last block,
            // after earlier blocks have already been returned.
            if (first + count == _pRec->mapNum && !_pRec->isCorrectCRC()) {
                ORVIK_THROW(orvik::exception::DataCorrupt, "invalid composition record crc[%s][%lu]",
                            _cFile.getPath().c_str(), static_cast<unsigned long>(_pRec->headOff));
            }
        }
        MapBuffer<REC> buffer(std::move(data), count);
        // Checked before caching: a block whose end offset is refused must not be served later.
        _offMap.record(bidx, buffer.getEndOffset());
        return _cache.set(bidx, std::move(buffer));
    }

    // The block whose maps reach past `fileOff`; sequential reading goes on after it.
    const MapBuffer<REC>* seekRead(uint64_t fileOff)
    {
        // A known block is fetched directly. In sequential mode that works only while it is still
        // cached, since read() refuses to go back.
        if (const auto known = _offMap.firstEndingAfter(fileOff)) {
            _bidx = *known + 1;
            return read(*known);
        }
        // Starts at the first block whose end is unknown and records ends as it goes. Null means
        // the record ends at or before `fileOff`.
        for (_bidx = _offMap.size();;) {
            const MapBuffer<REC>* buffer = read();
            if (buffer == nullptr || buffer->getEndOffset() > fileOff) {
                return buffer;
            }
        }
    }

    bool hasCheck() const { return _blCheck; }
    uint64_t nextBlock() const { return _bidx; }

private:
    CompositionFile& _cFile;
    const bool _blRandAccess;
    const bool _blCheck;
    std::unique_ptr<CompRecord> _pRec;
    uint64_t _bidx = 0;
    BufferCache<REC> _cache;
    OffsetMap _offMap;
};

} // namespace DedupEngine
