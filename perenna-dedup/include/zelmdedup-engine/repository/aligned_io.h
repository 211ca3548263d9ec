// Runs of fixed-length records for the 1024 buckets of a group, stored in 4 KiB-aligned, zero-padded
// blocks of a data area and indexed by a memory-mapped table of 1024 slots (slot i: the bucket
// whose id modulo 1024 is i). The bucket meta keeps its info records and fingerprints this way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvik/exception/throw.h"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_mmap.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/bitset.h"
#include "zelmdedup-engine/util/struct.h"

namespace orvik {
class ScopedFd;
}

namespace DedupEngine {

// The data area of an aligned block file.
class AlignedIO {
public:
    AlignedIO(const GroupID& gid, bool blReadOnly);
    AlignedIO(const AlignedIO&) = delete;
    AlignedIO& operator=(const AlignedIO&) = delete;
    virtual ~AlignedIO();

    // Fills exactly `len` bytes or throws. `blStable`: the run belongs to a committed bucket.
    virtual void pread(char* buf, size_t len, uint32_t offset, bool blStable) = 0;
    // Writes all bytes or throws. `blNewGroup`: the group has no committed bucket to preserve.
    virtual void pwrite(const char* buf, size_t len, uint32_t offset, bool blNewGroup) = 0;
    // The path of the open descriptor; empty when none is open.
    virtual orvik::Path getPath() const;

    const GroupID& getGroupID() const { return _gid; }
    void fsync() const;

protected:
    const GroupID _gid;
    const bool _blReadOnly;
    std::unique_ptr<orvik::ScopedFd> _pFd;
};

class AlignedFile {
public:
    static constexpr size_t SLOT_NUM = 1024;
    static constexpr size_t META_LENG = 8;
    static constexpr size_t HEADER_LENG = SLOT_NUM * META_LENG;
    static constexpr uint32_t BLOCK_SIZE = 4096;
    // The largest 4 KiB-aligned start offset whose block count fits 17 bits.
    static constexpr uint32_t MAX_OFFSET = 0x1FFFF000;
    static constexpr uint32_t MAX_REC_NUM = 32767;

    // (first record, record count) of one range to read.
    using RecordRange = std::pair<uint16_t, uint16_t>;
    // Owned record bytes and their record count.
    using Records = std::pair<std::unique_ptr<char[]>, uint32_t>;

    // One slot as stored in the table: a big-endian position word (start offset in 4 KiB units in
    // bits 31..15, record count in bits 14..0), then the big-endian CRC-32 of the run.
    class Meta {
    public:
        static constexpr size_t OFF_POSITION = 0;
        static constexpr size_t OFF_RECORD_CRC = 4;
        static constexpr uint32_t OFFSET_4K_BIT_NUM = 17;
        static constexpr uint32_t RECORD_NUM_BIT_NUM = 15;

        void set(uint32_t offset, uint32_t recNum, uint32_t crc)
        {
            if (offset > MAX_OFFSET || offset % BLOCK_SIZE != 0 || recNum > MAX_REC_NUM) {
                ORVIK_THROW(orvik::exception::InvalidArgument, "offset[%u], num[%u]", offset, recNum);
            }
            storeBigEndian(_data + OFF_POSITION, (offset / BLOCK_SIZE) << RECORD_NUM_BIT_NUM | recNum);
            storeBigEndian(_data + OFF_RECORD_CRC, crc);
        }
        uint32_t getOffset() const { return (_position() >> RECORD_NUM_BIT_NUM) * BLOCK_SIZE; }
        uint32_t getRecNum() const { return _position() & MAX_REC_NUM; }
        // Start plus the run's bytes, rounded up to a whole block.
        uint64_t getEndOffset(size_t recLeng) const
        {
            const uint64_t runLeng = uint64_t{getRecNum()} * recLeng;
            return getOffset() + (runLeng + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
        }
        uint32_t getCrc() const { return loadBigEndian<uint32_t>(_data + OFF_RECORD_CRC); }
        void clear() { std::fill(std::begin(_data), std::end(_data), 0); }
        void setEmpty() { clear(); }
        bool occupied() const { return getOffset() != 0 || getRecNum() != 0; }

    private:
        uint32_t _position() const { return loadBigEndian<uint32_t>(_data + OFF_POSITION); }

        char _data[META_LENG];
    };

    // Table only: runs cannot be read or written. Takes over `head` (HEADER_LENG mapped bytes).
    AlignedFile(size_t recLeng, bool blCrc, orvik::ScopedMmap& head);
    // Takes over `head` and `pIO`; runs start at `dataOffset` when no lower slot is occupied.
    AlignedFile(size_t recLeng, bool blCrc, orvik::ScopedMmap& head, std::unique_ptr<AlignedIO>& pIO,
                uint32_t dataOffset);
    AlignedFile(const AlignedFile&) = delete;
    AlignedFile& operator=(const AlignedFile&) = delete;
    ~AlignedFile();

    orvik::Path getPath() const;
    const GroupID& getGroupID() const;
    uint32_t getOffset(uint32_t idx) const { return _cmeta(idx).getOffset(); }
    uint32_t getRecNum(uint32_t idx) const { return _cmeta(idx).getRecNum(); }
    // Where slot `idx` would be appended: the end of the nearest occupied slot below it.
    uint64_t findLastOffset(uint32_t idx) const;
    // Bit i for every occupied slot i in [startIdx, endIdx).
    BitSet getOccupiedBitset(uint32_t startIdx, uint32_t endIdx) const;
    // Whether any slot of a mapped table in [startIdx, endIdx) is occupied.
    static bool isOccupied(const orvik::ScopedMmap& head, uint32_t startIdx, uint32_t endIdx);

    // The whole run of the slot, checked against the slot CRC when the file keeps one.
    Records read(uint32_t idx, bool blStable);
    // The same, for a data area whose first byte is the start of slot `offsetAdjustIdx`'s run.
    Records readRecovery(uint32_t idx, bool blStable, uint32_t offsetAdjustIdx);
    // The records of the ranges (ascending, not overlapping), concatenated; reads only the blocks
    // they need, each once, and checks each against `blkCrcArr` (the run's per-block CRCs).
    Records readAdv(uint32_t idx, const std::vector<RecordRange>& rangeList, const std::vector<uint32_t>& blkCrcArr,
                    bool blStable);

    // Writes a run into an empty slot, data first, then the slot entry.
    void append(uint32_t idx, const char* buf, uint32_t recNum, bool blNewGroup);
    // append, returning the per-block CRCs of the run.
    std::vector<uint32_t> appendAdv(uint32_t idx, const char* buf, uint32_t recNum, bool blNewGroup);
    // Rewrites an occupied slot's run at its start offset; it must fit before the next run.
    void recoverReplace(uint32_t idx, const char* buf, uint32_t recNum);
    std::vector<uint32_t> recoverReplaceAdv(uint32_t idx, const char* buf, uint32_t recNum);
    // Empties slots idx..1023; the data area is left as it is.
    void rollback(uint32_t idx);
    // (CRC-32 of the whole table, the I/O object); the file has no I/O afterwards.
    std::pair<uint32_t, std::unique_ptr<AlignedIO>> flush();

    const Meta& _cmeta(uint32_t idx) const;
    Meta& _meta(uint32_t idx);

private:
    AlignedIO& _io() const;
    std::string _ioPath() const;
    uint32_t _write(uint64_t offset, const char* buf, uint32_t recNum, bool blNewGroup);
    Records _read(uint32_t idx, bool blStable, uint32_t offset, uint32_t recNum, uint32_t crc);
    std::unique_ptr<char[]> _readBlock(uint32_t idx, std::pair<uint32_t, uint32_t> blocks,
                                       const std::vector<uint32_t>& blkCrcArr, bool blStable);

    const size_t _recLeng;
    const bool _blCrc;
    orvik::ScopedMmap _head;
    std::unique_ptr<AlignedIO> _pIO;
    const size_t _dataOffset;
};

// One CRC-32 per 4 KiB block of `leng` bytes; the last block may be short.
std::vector<uint32_t> cal_block_crc(const char* buf, size_t leng);

} // namespace DedupEngine
