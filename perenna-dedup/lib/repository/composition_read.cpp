/*
 * Reads the records of a composition: the chunk maps in order or by file offset, the extent
 * attributes, and where a record ends. prepare selects a record, then readMap walks through its
 * maps and seekMap jumps to one. Both share _pBuf, the buffer of maps last fetched from _bufCtrl,
 * and _cursor, the next map in it, so readMap goes on from wherever seekMap stopped. Attributes
 * are read through _pFile while maps go through _mapFile, which keeps the two positions apart.
 */
#include "zelmdedup-engine/repository/composition_read.h"

#include <cinttypes>
#include <string>

#include "orvik/authinfo.h"
#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "repository/record_head.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

// Reserves no attribute buffer beyond this; a longer stored length is a damaged head.
constexpr uint32_t MaxExtentAttrLength = 64 * 1024 * 1024;

void checkStatus(uint16_t status)
{
    if (status != static_cast<uint16_t>(CompositionStatus::Complete) &&
        status != static_cast<uint16_t>(CompositionStatus::Interrupted)) {
        ORVIK_THROW(engine_error::DedupException, "Invalid composition status[%u]", unsigned{status});
    }
}

void checkReadableMajor(CompMajor major)
{
    if (major == CompMajor::Basic) {
        ORVIK_THROW(engine_error::NotSupportOlderVersion, "Not support old composition[%u]", 0u);
    }
    if (major != CompMajor::Advance) {
        ORVIK_THROW(engine_error::DedupException, "Invalid major [%u]", static_cast<unsigned>(major));
    }
}

std::shared_ptr<IoHelper> localIoHelper()
{
    return IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                             IoHelper::Mode::Default);
}

} // namespace

CompositionRead::CompositionRead(const orvik::Path& comPath, uint8_t streamID, uint64_t sessID, bool blRandAcc,
                                 bool blCheck, std::shared_ptr<IoHelper> ioHelper)
    : CompositionRead(std::make_unique<CompositionFile>(comPath, streamID, sessID, std::move(ioHelper)), blRandAcc,
                      blCheck)
{}

// For reading while a write is under way: sub-files are looked for under comWritePath first and
// under srcComPath if missing there. Access is random, without the map CRC.
CompositionRead::CompositionRead(const orvik::Path& comWritePath, uint8_t streamID, uint64_t sessID,
                                 const orvik::Path& srcComPath)
    : CompositionRead(std::make_unique<CompositionFile>(comWritePath, streamID, sessID, 0, 0, srcComPath), true, false)
{}

CompositionRead::CompositionRead(std::unique_ptr<CompositionFile> pFile, bool blRandAcc, bool blCheck)
    : _pFile(std::move(pFile)), _major(_readMajor(*_pFile, OpenAction::Read)), _mapFile(*_pFile, 0),
      _bufCtrl(_mapFile, blRandAcc, blCheck)
{
    if (_major != CompMajor::Advance) {
        ORVIK_THROW(engine_error::NotSupportOlderVersion, "Not support old composition[%u]",
                    static_cast<unsigned>(_major));
    }
    // The stored CRC is for the whole map list of a record, which jumping around would not read in
    // full and in order.
    if (blRandAcc && blCheck) {
        ORVIK_THROW(engine_error::DedupException, "Not support check chunk map crc in random access mode");
    }
}

// getHeaderFd works only on sub-file 0, hence the seek before it.
CompMajor CompositionRead::_readMajor(CompositionFile& file, OpenAction action)
{
    file.setCurOffset(0, 0);
    return CompositionHeader(file.getHeaderFd(), action).getMajor();
}

void CompositionRead::_dropBuffer()
{
    _pBuf = nullptr;
    _cursor = 0;
}

std::pair<uint64_t, CompositionStatus> CompositionRead::prepare(uint64_t headOff)
{
    // The buffer still holds maps of the previous record, which readMap would otherwise go on
    // handing out.
    _dropBuffer();
    const RecordHead head(_major, headOff, _mapFile, 0);
    _bufCtrl.prepare(headOff, head.getMapNum(), head.getMapCrc());
    checkStatus(head.getStatus());
    return {head.getMapNum(), static_cast<CompositionStatus>(head.getStatus())};
}

void CompositionRead::rewind()
{
    _dropBuffer();
    _bufCtrl.rewind();
}

// Fetches the next buffer when the current one is used up. An empty map means the record has no
// more.
ChunkMapRead CompositionRead::readMap()
{
    if (_pBuf == nullptr || _cursor == _pBuf->getCount()) {
        _pBuf = _bufCtrl.read();
        _cursor = 0;
        if (_pBuf == nullptr) {
            return ChunkMapRead();
        }
    }
    return _pBuf->getChunkMap(_cursor++);
}

// Returns the map covering fileOff, or an empty one if none does. Even then the cursor is left on
// the next map after fileOff, which GetChunkMapReadsInRange relies on to step over a gap.
ChunkMapRead CompositionRead::seekMap(uint64_t fileOff)
{
    _pBuf = _bufCtrl.seekRead(fileOff);
    _cursor = 0;
    if (_pBuf == nullptr) {
        return ChunkMapRead();
    }
    uint32_t lo = 0;
    uint32_t hi = _pBuf->getCount();
    // Finds the last map starting at or before fileOff. With maps at 0, 4096 and 16384, each 4096
    // long, offset 8192 tests map 1 and then map 2 and settles on lo = 1. That map ends at 8192,
    // so the result is empty and the cursor goes to 2, the map at 16384.
    while (lo + 1 < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (fileOff >= _pBuf->getChunkMapOffset(mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const ChunkMapRead map = _pBuf->getChunkMap(lo);
    if (fileOff < map.getOffset()) {
        _cursor = lo;
        return ChunkMapRead();
    }
    if (fileOff >= map.getEndOffset()) {
        _cursor = lo + 1;
        return ChunkMapRead();
    }
    // readMap returns this map and moves the cursor past it, so the next readMap continues behind
    // it.
    _cursor = lo;
    return readMap();
}

// Reads all remaining buffers without using their maps, so that _bufCtrl, which got the expected
// CRC in prepare, passes through the whole list. Call prepare or rewind before reading maps again.
void CompositionRead::readEndCheckCRC()
{
    if (!_bufCtrl.hasCheck()) {
        ORVIK_THROW(engine_error::DedupException, "try to check composition record CRC in non-check mode");
    }
    while (_bufCtrl.read() != nullptr) {
    }
    _dropBuffer();
}

Json::Value CompositionRead::getExtentAttr(uint64_t headOff)
{
    const RecordHead head(_major, headOff, *_pFile, 0);
    checkStatus(head.getStatus());
    if (head.getStatus() == static_cast<uint16_t>(CompositionStatus::Interrupted)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Try to get extent attribute of a incomplete file[%lu]",
                    static_cast<unsigned long>(headOff));
    }
    checkReadableMajor(_major);
    // The attributes follow directly after the last map.
    _pFile->setCurOffset(headOff + COMP_HEAD_LENGTH + get_map_length(_major) * head.getMapNum(), 0);
    const uint32_t length = head.getAttrLeng();
    if (length == 0) {
        return Json::Value();
    }
    // The length comes from the file, so it is limited before a buffer of that size is allocated.
    if (length > MaxExtentAttrLength) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid extent attribute[%s][%lu]", _pFile->getPath().c_str(),
                    static_cast<unsigned long>(headOff));
    }
    std::string text(length, '\0');
    _pFile->read(text.data(), text.size());
    // Checked before parsing, so damaged text is reported as corrupt data and not as a JSON error.
    if (orvik::crc32(0, text.data(), text.size()) != head.getAttrCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid extent attribute[%s][%lu]", _pFile->getPath().c_str(),
                    static_cast<unsigned long>(headOff));
    }
    return orvik::fmt::to_json(text);
}

// Gives the offset just behind the record at headOff, and whether the sub-file ends exactly there.
// The flag is false both when more data follows and when the file stops short of the computed end.
std::pair<uint64_t, bool> CompositionRead::GetRecordEndOffset(const orvik::Path& comPath, uint8_t streamID,
                                                              uint64_t sessID, uint64_t headOff)
{
    CompositionFile file(comPath, streamID, sessID, localIoHelper());
    const CompMajor major = _readMajor(file, OpenAction::Read);
    const RecordHead head(major, headOff, file, 0);
    checkReadableMajor(major);
    const uint64_t end = headOff + COMP_HEAD_LENGTH + get_comp_content_length(major, head);
    file.setCurOffset(end, 0);
    return {end, file.isEOF()};
}

// Collects the maps that overlap the range, cut to its borders. The filter sees each map before it
// is cut, and limit counts maps at that stage too. The reader is moved even if the range is empty,
// because seekMap runs before that case returns.
std::list<ChunkMapRead> CompositionRead::GetChunkMapReadsInRange(CompositionRead& compReader, uint64_t startOffset,
                                                                 uint64_t endOffset,
                                                                 ChunkMapReadFilterPredicate filterPredicate,
                                                                 uint64_t limit)
{
    if (endOffset < startOffset) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid offset[%lu][%lu] to convert to chunk map",
                    static_cast<unsigned long>(startOffset), static_cast<unsigned long>(endOffset));
    }
    if (startOffset % FIXED_CHUNK_LENGTH != 0 || endOffset % FIXED_CHUNK_LENGTH != 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Offset not aligned:[%lu][%lu]",
                    static_cast<unsigned long>(startOffset), static_cast<unsigned long>(endOffset));
    }
    if (limit == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Limit cannot be zero");
    }
    std::list<ChunkMapRead> maps;
    ChunkMapRead map = compReader.seekMap(startOffset);
    if (startOffset == endOffset) {
        return maps;
    }
    // startOffset lies in a gap or behind the maps of this buffer, so continue with the next map.
    if (map.empty()) {
        map = compReader.readMap();
    }
    while (!map.empty() && map.getOffset() < endOffset) {
        if (filterPredicate == nullptr || filterPredicate(map)) {
            maps.push_back(map);
            if (maps.size() >= limit) {
                break;
            }
        }
        // Stopping here saves a read and leaves the reader directly behind this map.
        if (map.getEndOffset() >= endOffset) {
            break;
        }
        map = compReader.readMap();
    }
    if (maps.empty()) {
        return maps;
    }
    // Only the outer maps can stick out of the range. For 8192 to 20480 and maps 4096-12288,
    // 12288-16384 and 16384-24576, the first is cut to 8192-12288 and the last to 16384-20480. The
    // front is taken out before the back is looked at, so a single map is not trimmed and inserted
    // twice.
    const auto trimmedFront = maps.front().trim(startOffset, endOffset);
    maps.pop_front();
    if (!maps.empty()) {
        const auto trimmedBack = maps.back().trim(startOffset, endOffset);
        maps.pop_back();
        maps.insert(maps.end(), trimmedBack.begin(), trimmedBack.end());
    }
    maps.insert(maps.begin(), trimmedFront.begin(), trimmedFront.end());
    return maps;
}

} // namespace DedupEngine
