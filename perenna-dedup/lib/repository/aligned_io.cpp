/*
 * Keeps groups of fixed-length records in a data file and describes each group by one slot of a
 * memory-mapped table: its offset, record count and CRC. A write settles the offset, stores the
 * bytes in whole blocks and then updates the slot; a read takes the slot's values and checks the
 * bytes before returning them. The Adv variants work with one CRC per block, so that part of a
 * group can be read and checked alone. Slots have to be filled in ascending order, and flush ends
 * the use of the data file.
 */
#include "zelmdedup-engine/repository/aligned_io.h"

#include <cstring>

#include "orvik/crc32.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

constexpr uint32_t BLOCK_SIZE = AlignedFile::BLOCK_SIZE;

uint64_t roundUpToBlock(uint64_t leng)
{
    return (leng + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
}

} // namespace

AlignedIO::AlignedIO(const GroupID& gid, bool blReadOnly) : _gid(gid), _blReadOnly(blReadOnly) {}

AlignedIO::~AlignedIO() = default;

orvik::Path AlignedIO::getPath() const
{
    return _pFd ? _pFd->getPath() : orvik::Path();
}

void AlignedIO::fsync() const
{
    if (_pFd) {
        _pFd->fsync();
    }
}

// The map is moved out of the caller's object although it is passed by plain reference. Without an
// IO object the slot table can be inspected, but access to the data throws.
AlignedFile::AlignedFile(size_t recLeng, bool blCrc, orvik::ScopedMmap& head)
    : _recLeng(recLeng), _blCrc(blCrc), _head(std::move(head)), _dataOffset(0)
{}

AlignedFile::AlignedFile(size_t recLeng, bool blCrc, orvik::ScopedMmap& head, std::unique_ptr<AlignedIO>& pIO,
                         uint32_t dataOffset)
    : _recLeng(recLeng), _blCrc(blCrc), _head(std::move(head)), _pIO(std::move(pIO)), _dataOffset(dataOffset)
{}

AlignedFile::~AlignedFile() = default;

const AlignedFile::Meta& AlignedFile::_cmeta(uint32_t idx) const
{
    if (idx >= SLOT_NUM) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "index out of range[%u]", idx);
    }
    return reinterpret_cast<const Meta*>(_head.cget())[idx];
}

AlignedFile::Meta& AlignedFile::_meta(uint32_t idx)
{
    if (idx >= SLOT_NUM) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "index out of range[%u]", idx);
    }
    return reinterpret_cast<Meta*>(_head.get())[idx];
}

AlignedIO& AlignedFile::_io() const
{
    if (!_pIO) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid workflow, empty IO");
    }
    return *_pIO;
}

// Error messages use this instead of getPath, which would throw about the empty IO and hide the
// real error.
std::string AlignedFile::_ioPath() const
{
    return _pIO ? _pIO->getPath().str() : std::string();
}

orvik::Path AlignedFile::getPath() const
{
    return _io().getPath();
}

const GroupID& AlignedFile::getGroupID() const
{
    return _io().getGroupID();
}

// Finds where the group of slot idx has to start: the end of the nearest occupied slot before it,
// or the start of the data area if there is none. Later slots are not looked at.
uint64_t AlignedFile::findLastOffset(uint32_t idx) const
{
    for (uint32_t i = idx; i-- > 0;) {
        const Meta& meta = _cmeta(i);
        if (meta.occupied()) {
            return meta.getEndOffset(_recLeng);
        }
    }
    return _dataOffset;
}

BitSet AlignedFile::getOccupiedBitset(uint32_t startIdx, uint32_t endIdx) const
{
    BitSet occupied;
    for (uint32_t i = startIdx; i < endIdx; ++i) {
        if (_cmeta(i).occupied()) {
            occupied.set(i, true);
        }
    }
    return occupied;
}

bool AlignedFile::isOccupied(const orvik::ScopedMmap& head, uint32_t startIdx, uint32_t endIdx)
{
    const auto* slots = static_cast<const Meta*>(head.cget());
    // The table ends at the last slot; nothing beyond it may be read.
    endIdx = std::min<uint32_t>(endIdx, SLOT_NUM);
    for (uint32_t i = startIdx; i < endIdx; ++i) {
        if (slots[i].occupied()) {
            return true;
        }
    }
    return false;
}

// Writes the full blocks straight from the caller's buffer and the rest through a zero-filled
// block, so that nothing past the end of buf is read. With 4096-byte blocks, 5000 bytes give a
// write of 4096 and a tail of 904 bytes plus 3192 zeros. The returned CRC leaves out the padding,
// as the check in _read does; it is 0 when CRCs are off.
uint32_t AlignedFile::_write(uint64_t offset, const char* buf, uint32_t recNum, bool blNewGroup)
{
    if (offset > MAX_OFFSET || offset % BLOCK_SIZE != 0 || buf == nullptr || (recNum & 0x8000U) != 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "offset[%lu], stBuf[%p], recNum[%u]", offset,
                    static_cast<const void*>(buf), recNum);
    }
    AlignedIO& io = _io();
    const size_t leng = _recLeng * recNum;
    const size_t whole = leng / BLOCK_SIZE * BLOCK_SIZE;
    io.pwrite(buf, whole, static_cast<uint32_t>(offset), blNewGroup);
    if (whole != leng) {
        char tail[BLOCK_SIZE] = {};
        std::memcpy(tail, buf + whole, leng - whole);
        io.pwrite(tail, BLOCK_SIZE, static_cast<uint32_t>(offset + whole), blNewGroup);
    }
    return _blCrc ? orvik::crc32(0, buf, leng) : 0;
}

void AlignedFile::append(uint32_t idx, const char* buf, uint32_t recNum, bool blNewGroup)
{
    if (_cmeta(idx).occupied()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Try to append at a dirty slot[%u], [%s]", idx,
                    _ioPath().c_str());
    }
    const uint64_t offset = findLastOffset(idx);
    const uint32_t crc = _write(offset, buf, recNum, blNewGroup);
    // The slot is set after the write has returned, so a write that throws leaves it free.
    _meta(idx).set(static_cast<uint32_t>(offset), recNum, crc);
}

std::vector<uint32_t> AlignedFile::appendAdv(uint32_t idx, const char* buf, uint32_t recNum, bool blNewGroup)
{
    append(idx, buf, recNum, blNewGroup);
    // These are the values readAdv later expects as blkCrcArr for the same slot.
    return cal_block_crc(buf, size_t{recNum} * _recLeng);
}

// Rewrites a group in place: the slot keeps its offset, so the groups after it need not move. A
// free slot has no offset to reuse and is refused, unless there are no records to write.
void AlignedFile::recoverReplace(uint32_t idx, const char* buf, uint32_t recNum)
{
    const Meta& meta = _cmeta(idx);
    if (!meta.occupied() && recNum != 0) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "failed to replace[%u], [%s]", idx,
                    _ioPath().c_str());
    }
    const uint32_t offset = meta.getOffset();
    const uint32_t crc = _write(offset, buf, recNum, false);
    _meta(idx).set(offset, recNum, crc);
}

std::vector<uint32_t> AlignedFile::recoverReplaceAdv(uint32_t idx, const char* buf, uint32_t recNum)
{
    recoverReplace(idx, buf, recNum);
    return cal_block_crc(buf, size_t{recNum} * _recLeng);
}

// The offset is passed apart from the slot index because readRecovery reads from a shifted
// position. A record count of 0 ends as DataNotExist before any IO.
AlignedFile::Records AlignedFile::_read(uint32_t idx, bool blStable, uint32_t offset, uint32_t recNum, uint32_t crc)
{
    const size_t leng = _recLeng * recNum;
    if (leng == 0) {
        ORVIK_THROW(orvik::exception::DedupEngine::DataNotExist, "Missing[%s][%u]", _ioPath().c_str(), idx);
    }
    auto buf = std::make_unique_for_overwrite<char[]>(leng);
    _io().pread(buf.get(), leng, offset, blStable);
    if (_blCrc && orvik::crc32(0, buf.get(), leng) != crc) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Wrong chunk hash crc[%s][%u]", _ioPath().c_str(), idx);
    }
    return {std::move(buf), recNum};
}

AlignedFile::Records AlignedFile::read(uint32_t idx, bool blStable)
{
    const Meta& meta = _cmeta(idx);
    return _read(idx, blStable, meta.getOffset(), meta.getRecNum(), meta.getCrc());
}

// Reads a group from a data file that begins with the group of offsetAdjustIdx. If that slot
// starts at 8192 and idx at 12288, the bytes are read from 4096. An adjust slot that starts later
// would make the subtraction wrap, so it is refused.
AlignedFile::Records AlignedFile::readRecovery(uint32_t idx, bool blStable, uint32_t offsetAdjustIdx)
{
    const Meta& meta = _cmeta(idx);
    const uint32_t start = meta.getOffset();
    const uint32_t adjust = _cmeta(offsetAdjustIdx).getOffset();
    if (start < adjust) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid offsetAdjustment[%u][%u]", adjust, start);
    }
    return _read(idx, blStable, start - adjust, meta.getRecNum(), meta.getCrc());
}

// Loads the blocks [first, last), counted from the start of the group, and checks each against its
// own CRC, whether or not the group CRC is enabled.
std::unique_ptr<char[]> AlignedFile::_readBlock(uint32_t idx, std::pair<uint32_t, uint32_t> blocks,
                                                const std::vector<uint32_t>& blkCrcArr, bool blStable)
{
    const auto [first, last] = blocks;
    if (first >= last) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid block position");
    }
    const Meta& meta = _cmeta(idx);
    const uint64_t readOff = meta.getOffset() + uint64_t{first} * BLOCK_SIZE;
    const size_t blkLeng = size_t{last - first} * BLOCK_SIZE;
    if (meta.getEndOffset(_recLeng) < readOff + blkLeng) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid block range");
    }
    auto buf = std::make_unique_for_overwrite<char[]>(blkLeng);
    _io().pread(buf.get(), blkLeng, static_cast<uint32_t>(readOff), blStable);

    const uint64_t total = uint64_t{meta.getRecNum()} * _recLeng;
    for (uint32_t k = first; k < last; ++k) {
        // The last block is checked over its record bytes alone, as cal_block_crc does: for 5000
        // bytes in 4096-byte blocks, block 1 counts 904.
        const uint64_t blockLeng = std::min<uint64_t>(total - uint64_t{k} * BLOCK_SIZE, BLOCK_SIZE);
        const char* block = buf.get() + size_t{k - first} * BLOCK_SIZE;
        // A CRC list too short for the run cannot vouch for the block: treated as a mismatch.
        if (k >= blkCrcArr.size() || orvik::crc32(0, block, blockLeng) != blkCrcArr[k]) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "Record[%u], blkIdx[%u], path[%s]", idx, k, _ioPath().c_str());
        }
    }
    return buf;
}

// Returns the records of several ranges packed together. The first pass turns the ranges into
// block runs, the second copies out of them. With 1000-byte records and 4096-byte blocks, ranges
// (0, 2) and (3, 2) cover bytes 0 to 2000 and 3000 to 5000, so they share the run [0, 2) and yield
// 4000 bytes. An empty list yields an empty result without IO.
AlignedFile::Records AlignedFile::readAdv(uint32_t idx, const std::vector<RecordRange>& rangeList,
                                          const std::vector<uint32_t>& blkCrcArr, bool blStable)
{
    // Block runs [start, end) needed by the ranges, adjacent and overlapping needs merged.
    std::vector<std::pair<uint32_t, uint32_t>> blockRuns;
    uint64_t totalRecNum = 0;
    uint64_t prevEnd = 0;
    for (const auto& [first, count] : rangeList) {
        // Ranges must be ascending and must not overlap; the second pass moves forward through the
        // runs and could not go back.
        if (count == 0 || first < prevEnd) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid read range");
        }
        prevEnd = uint64_t{first} + count;
        totalRecNum += count;
        const auto blkStart = static_cast<uint32_t>(first * _recLeng / BLOCK_SIZE);
        const auto blkEnd = static_cast<uint32_t>(roundUpToBlock(prevEnd * _recLeng) / BLOCK_SIZE);
        if (blockRuns.empty() || blockRuns.back().second < blkStart) {
            blockRuns.emplace_back(blkStart, blkEnd);
        } else {
            blockRuns.back().second = std::max(blockRuns.back().second, blkEnd);
        }
    }

    const size_t outSize = totalRecNum * _recLeng;
    auto out = std::make_unique_for_overwrite<char[]>(outSize);
    size_t outPos = 0;
    auto nextRun = blockRuns.cbegin();
    std::pair<uint32_t, uint32_t> loaded;
    std::unique_ptr<char[]> loadedBuf;
    for (const auto& [first, count] : rangeList) {
        const uint64_t recOff = uint64_t{first} * _recLeng;
        const size_t recLeng = size_t{count} * _recLeng;
        // Runs are taken in order and a range lies wholly within one run, so the next run is due
        // once a range starts at or past the loaded end.
        if (!loadedBuf || uint64_t{loaded.second} * BLOCK_SIZE <= recOff) {
            if (nextRun == blockRuns.cend()) {
                ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid workflow");
            }
            loaded = *nextRun++;
            loadedBuf = _readBlock(idx, loaded, blkCrcArr, blStable);
        }
        const uint64_t loadedStart = uint64_t{loaded.first} * BLOCK_SIZE;
        if (recOff < loadedStart || recOff + recLeng > uint64_t{loaded.second} * BLOCK_SIZE) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid block range[%u][%u][%u][%u]",
                        unsigned{first}, unsigned{count}, loaded.first, loaded.second);
        }
        if (outPos + recLeng > outSize) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid workflow[%zu][%zu]", outPos + recLeng,
                        outSize);
        }
        std::memcpy(out.get() + outPos, loadedBuf.get() + (recOff - loadedStart), recLeng);
        outPos += recLeng;
    }
    if (outPos != outSize) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid workflow[%zu][%zu]", outPos, outSize);
    }
    return {std::move(out), static_cast<uint32_t>(totalRecNum)};
}

// Frees idx and the slots after it. The data bytes are not touched, but findLastOffset no longer
// counts them, so the next append at idx reuses their space.
void AlignedFile::rollback(uint32_t idx)
{
    for (uint32_t i = idx; i < SLOT_NUM; ++i) {
        _meta(i).clear();
    }
}

// Hands the data file to the caller together with the CRC of the slot table. Afterwards _pIO is
// null and reaching for the data throws. Finish all slot changes first, as later ones would not be
// in the CRC.
std::pair<uint32_t, std::unique_ptr<AlignedIO>> AlignedFile::flush()
{
    return {orvik::crc32(0, _head.cget(), HEADER_LENG), std::move(_pIO)};
}

std::vector<uint32_t> cal_block_crc(const char* buf, size_t leng)
{
    std::vector<uint32_t> crcs;
    crcs.reserve((leng + BLOCK_SIZE - 1) / BLOCK_SIZE);
    for (size_t off = 0; off < leng; off += BLOCK_SIZE) {
        crcs.push_back(orvik::crc32(0, buf + off, std::min<size_t>(leng - off, BLOCK_SIZE)));
    }
    return crcs;
}

} // namespace DedupEngine
