#include "zelmdedup-engine/repository/composition_write.h"

#include <fcntl.h>

#include <cinttypes>
#include <cstring>
#include <exception>
#include <string>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/logger.h"
#include "repository/record_head.h"
#include "util/redundancy.h"
#include "zelmdedup-engine/repository/composition_file.h"
#include "zelmdedup-engine/util/chunk_map_record.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

constexpr int Append = O_WRONLY | O_CREAT | O_EXCL;
constexpr int Rewrite = O_WRONLY;

} // namespace

struct CompositionWrite::Record {
    explicit Record(uint64_t headOff_) : headOff(headOff_), pRedun(std::make_unique<Redundancy>(REDUNDANCY_COVERAGE)) {}
    // Continues an interrupted record: its maps and parity are already stored.
    Record(uint64_t headOff_, const RecordHead& head, uint64_t stepOff_, CompositionFile& resumeFile)
        : headOff(headOff_), mapNum(head.getMapNum()), stepOff(stepOff_)
    {
        const uint64_t dataSize = head.getMapNum() * MAP_LENGTH;
        const RedunReadFn readFn = [&resumeFile](char* buf, size_t length, uint64_t offset) {
            resumeFile.setCurOffset(offset, 0);
            resumeFile.read(buf, length);
            return length;
        };
        pRedun = std::make_unique<Redundancy>(REDUNDANCY_COVERAGE, readFn, headOff + HEAD_LENGTH + dataSize, dataSize,
                                              head.getMapCrc(), resumeFile.getPath());
    }

    uint64_t step(const ChunkMapRead& ckMap)
    {
        if (ckMap.getOffset() < stepOff) {
            ORVIK_THROW(engine_error::DedupException, "chunk map out of order, ckMap offset[%lu], stepOff[%lu]",
                        static_cast<unsigned long>(ckMap.getOffset()), static_cast<unsigned long>(stepOff));
        }
        ++mapNum;
        stepOff = ckMap.getEndOffset();
        return stepOff;
    }

    const uint64_t headOff;
    uint64_t mapNum = 0;
    uint64_t stepOff = 0;
    std::unique_ptr<Redundancy> pRedun;
};

CompositionWrite::CompositionWrite(const orvik::Path& comWritePath, uint8_t streamID, uint64_t sessID)
    : _pFile(std::make_unique<CompositionFile>(comWritePath, streamID, sessID, Append, 0, orvik::Path())),
      _mapBuf(std::make_unique<char[]>(BUF_SIZE))
{
    CompositionHeader header;
    _pFile->setCurOffset(0, Append);
    _pFile->write(header.output(), header.size(), Append);
}

CompositionWrite::CompositionWrite(const orvik::Path& comWritePath, uint8_t streamID, uint64_t sessID,
                                   uint64_t startOff, const orvik::Path& comPath)
    : _mapBuf(std::make_unique<char[]>(BUF_SIZE))
{
    if (startOff < COMP_FIRST_RECORD_OFFSET) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid startOff[%lu] to resume[%s]",
                    static_cast<unsigned long>(startOff), comPath.c_str());
    }
    _pFile = std::make_unique<CompositionFile>(comWritePath, streamID, sessID, Rewrite, startOff, comPath);
    _pFile->setCurOffset(startOff, Rewrite);
}

CompositionWrite::~CompositionWrite()
{
    if (_pRec && std::uncaught_exceptions() == 0) {
        try {
            ORVIK_LOG_WARNING("destruct composition file without end[%s]", _pFile->getPath().c_str());
        } catch (...) {
        }
    }
}

uint64_t CompositionWrite::start()
{
    if (_bufOff != 0 || _pRec) {
        ORVIK_THROW(engine_error::DedupException, "Invalid status to start a record[%zu][%lu]", _bufOff,
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(_pRec.get())));
    }
    const uint64_t headOff = _pFile->getCurOffset();
    _pRec = std::make_unique<Record>(headOff);
    _pFile->checkEOF();
    if (headOff < COMP_FIRST_RECORD_OFFSET) {
        ORVIK_THROW(engine_error::DedupException, "Invalid head offset[%lu][%s]", static_cast<unsigned long>(headOff),
                    _pFile->getPath().c_str());
    }
    _pFile->setCurOffset(headOff + HEAD_LENGTH, Append);
    return headOff;
}

uint64_t CompositionWrite::step(const ChunkMapRead& ckMap)
{
    if (!_pRec) {
        ORVIK_THROW(engine_error::DedupException, "Bug: invalid workflow");
    }
    if (_bufOff + MAP_LENGTH > BUF_SIZE) {
        ORVIK_THROW(engine_error::DedupException, "offset out of range[%zu]", _bufOff);
    }
    const ChunkMapRecord record(ckMap);
    std::memcpy(_mapBuf.get() + _bufOff, record.cdata(), MAP_LENGTH);
    _bufOff += MAP_LENGTH;
    if (_bufOff == BUF_SIZE) {
        flushBuf();
    }
    return _pRec->step(ckMap);
}

void CompositionWrite::flushBuf()
{
    if (_bufOff == 0) {
        return;
    }
    if (!_pRec) {
        ORVIK_THROW(engine_error::DedupException, "Bug: invalid workflow");
    }
    _pRec->pRedun->scan(_mapBuf.get(), _bufOff);
    _pFile->write(_mapBuf.get(), _bufOff, Append);
    _bufOff = 0;
}

std::pair<uint64_t, uint64_t> CompositionWrite::_end(bool blComplete, const Json::Value& extAttr)
{
    if (!_pRec) {
        ORVIK_THROW(engine_error::DedupException, "Bug: invalid workflow");
    }
    flushBuf();
    const uint64_t mapEnd = _pFile->getCurOffset();
    std::string attr;
    uint32_t attrCrc = 0;
    if (blComplete) {
        attr = orvik::fmt::to_string(extAttr);
        if (attr.size() > UINT32_MAX) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "File extent attribute too long[%zu]", attr.size());
        }
        attrCrc = orvik::crc32(0, attr.data(), attr.size());
        if (!attr.empty()) {
            _pFile->write(attr.data(), attr.size(), Append);
        }
    }
    const auto [parity, paritySize, dataSize, mapCrc] = _pRec->pRedun->flush();
    _pFile->write(parity.get(), paritySize, Append);
    const uint64_t end = _pFile->getCurOffset();
    const uint64_t headOff = _pRec->headOff;
    const uint64_t mapNum = _pRec->mapNum;
    if (dataSize != MAP_LENGTH * mapNum ||
        end != headOff + HEAD_LENGTH + MAP_LENGTH * mapNum + attr.size() + paritySize) {
        ORVIK_THROW(engine_error::DedupException, "Error: invalid data[%lu][%lu][%lu][%lu]",
                    static_cast<unsigned long>(headOff), static_cast<unsigned long>(end),
                    static_cast<unsigned long>(mapNum), static_cast<unsigned long>(dataSize));
    }
    const auto head =
        RecordHead::build(blComplete ? CompositionStatus::Complete : CompositionStatus::Interrupted, mapNum, mapCrc,
                          RecordHead::Redundancy, static_cast<uint32_t>(attr.size()), attrCrc);
    _pFile->setCurOffset(headOff, Rewrite);
    _pFile->write(head.data(), head.size(), Rewrite);
    _pFile->setCurOffset(end, Rewrite);
    _pFile->conditionalFsync();
    _pRec.reset();
    return {mapEnd, end};
}

std::set<uint64_t> CompositionWrite::suspend()
{
    const auto [mapEnd, end] = _end(false, Json::Value());
    std::set<uint64_t> tail;
    for (uint64_t offset = mapEnd; offset < end; offset += COMP_SUB_FILE_SIZE) {
        tail.insert(offset / COMP_SUB_FILE_SIZE);
    }
    tail.insert(compLastSubFileOf(end));
    return tail;
}

void CompositionWrite::resume(uint64_t headOff)
{
    if (_bufOff != 0 || _pRec) {
        ORVIK_THROW(engine_error::DedupException, "Invalid status to start a record[%zu][%lu]", _bufOff,
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(_pRec.get())));
    }
    CompositionFile handle(*_pFile, 0);
    const RecordHead head(CompMajor::Advance, headOff, handle, 0);
    const uint16_t status = head.getStatus();
    if (status > static_cast<uint16_t>(CompositionStatus::Interrupted)) {
        ORVIK_THROW(engine_error::DedupException, "Invalid composition status[%u]", unsigned{status});
    }
    if (status == static_cast<uint16_t>(CompositionStatus::Complete)) {
        ORVIK_THROW(engine_error::DedupException, "Invalid record status to resume[%u]", unsigned{status});
    }
    const uint64_t mapNum = head.getMapNum();
    std::unique_ptr<Record> record;
    if (mapNum > 0) {
        char last[MAP_LENGTH];
        handle.setCurOffset(headOff + HEAD_LENGTH + MAP_LENGTH * (mapNum - 1), 0);
        handle.read(last, sizeof last);
        record = std::make_unique<Record>(headOff, head, ChunkMapRecord::parse(last).getEndOffset(), handle);
    } else {
        record = std::make_unique<Record>(headOff);
    }
    const uint64_t dataEnd = headOff + HEAD_LENGTH + MAP_LENGTH * mapNum;
    const uint64_t recordEnd = dataEnd + get_comp_parity_length(mapNum);
    _pFile->setCurOffset(recordEnd, Rewrite);
    _pFile->checkEOF();
    _pFile->shrink(recordEnd, dataEnd, Rewrite);
    _pRec = std::move(record);
}

std::set<uint64_t> CompositionWrite::getModifiedID() const
{
    return _pFile->getModifiedID();
}

uint64_t CompositionWrite::getWriteOffset() const
{
    return _pFile->getCurOffset();
}

const orvik::Path& CompositionWrite::getPath() const
{
    return _pFile->getPath();
}

uint8_t CompositionWrite::getStreamID() const
{
    return _pFile->getStreamID();
}

} // namespace DedupEngine
