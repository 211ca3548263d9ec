#include "zelmdedup-engine/repository/record_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "file_crc.h"
#include "header_commit.h"
#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/unix_io.h"
#include "record_layout.h"
#include "util/redundancy.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

// A header whose records could not be placed: no length, or a start inside the header.
std::unique_ptr<RecordHeader> checkedHeader(std::unique_ptr<RecordHeader> header, const orvik::Path& path)
{
    if (header->getRecordLength() == 0 || header->getRecordStartOffset() < IndexHeader::LENGTH) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid header[%s]", path.c_str());
    }
    return header;
}

// Bytes behind what the header covers are an append that failed or was killed before its header
// was written: they were never committed, and left there they would refuse every later reopen.
void cutToHeader(const orvik::ScopedFd& fd, uint64_t coveredEnd)
{
    const uint64_t size = fd.getSize();
    if (size <= coveredEnd) {
        return;
    }
    ORVIK_LOG_WARNING("cut uncommitted bytes of [%s] from [%lu] to [%lu]", fd.getPath().c_str(),
                      static_cast<unsigned long>(size), static_cast<unsigned long>(coveredEnd));
    if (::ftruncate(fd.get(), static_cast<off_t>(coveredEnd)) != 0) {
        ORVIK_THROW_ERRNO("failed to truncate[%s] to [%lu]", fd.getPath().c_str(),
                          static_cast<unsigned long>(coveredEnd));
    }
}

} // namespace

BaseRecordWrite::BaseRecordWrite(const orvik::Path& path, std::unique_ptr<RecordHeader> header, mode_t mode)
    : _pHeader(checkedHeader(std::move(header), path)), _fd(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode),
      _pending(true), _uncaughtAtStart(std::uncaught_exceptions())
{
    _allocateBuffer();
    _fd.lseek(static_cast<int64_t>(_pHeader->getRecordStartOffset()), SEEK_SET);
}

BaseRecordWrite::BaseRecordWrite(const orvik::Path& path, const RecordHeaderLoader& loader, bool blCheck)
    : _fd(path, O_RDWR | O_CLOEXEC), _pending(false), _uncaughtAtStart(std::uncaught_exceptions())
{
    _pHeader = checkedHeader(loader(_fd), path);
    _allocateBuffer();
    _wrNum = _pHeader->getRecNum();

    const uint64_t start = _pHeader->getRecordStartOffset();
    if (const auto coveredEnd = recordAreaEnd(start, _wrNum, _recLeng)) {
        cutToHeader(_fd, *coveredEnd);
    }
    uint64_t position = 0;
    if (blCheck) {
        uint32_t crc = 0;
        std::tie(crc, position) = crcToEnd(_fd, start);
        if (crc != _pHeader->getRecCrc()) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "invalid record crc[%u][%u], [%s]", crc, _pHeader->getRecCrc(),
                        path.c_str());
        }
    } else {
        position = _fd.lseek(0, SEEK_END);
    }
    if (recordAreaEnd(start, _wrNum, _recLeng) != position) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid file size[%lu], recNum[%lu], [%s]",
                    static_cast<unsigned long>(position), static_cast<unsigned long>(_wrNum), path.c_str());
    }
    _consistentSize = position;
}

BaseRecordWrite::~BaseRecordWrite()
{
    if (!_pending) {
        return;
    }
    // While an exception unwinds, the failure is reported already; the file still goes, so that
    // it blocks no later writer of the same name.
    if (std::uncaught_exceptions() <= _uncaughtAtStart) {
        ORVIK_LOG_ERROR("destruct record data without flush to disk[%s]", getPath().c_str());
    }
    _discardUnflushed();
}

void BaseRecordWrite::_discardUnflushed() noexcept
{
    if (!_consistentSize) {
        // A failed first header has removed the file already.
        if (orvik::os::unlink(getPath().c_str()) != 0 && errno != ENOENT) {
            ORVIK_LOG_ERROR("failed to remove unflushed file[%s], errno[%d]", getPath().c_str(), errno);
        }
    } else if (::ftruncate(_fd.get(), static_cast<off_t>(*_consistentSize)) != 0) {
        ORVIK_LOG_ERROR("failed to truncate unflushed file[%s] to [%lu], errno[%d]", getPath().c_str(),
                        static_cast<unsigned long>(*_consistentSize), errno);
    }
}

void BaseRecordWrite::_allocateBuffer()
{
    _recLeng = _pHeader->getRecordLength();
    _bufSize = _recLeng * BUF_REC_NUM;
    _recBuf = std::make_unique_for_overwrite<char[]>(_bufSize);
}

void BaseRecordWrite::write(const char* rec, size_t length)
{
    if (length != _recLeng) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "record size not match[%s]", getPath().c_str());
    }
    if (_bufOff + length > _bufSize) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "offset out of range[%zu]", _bufOff);
    }
    std::memcpy(_recBuf.get() + _bufOff, rec, length);
    _bufOff += length;
    _pending = true;
    if (_bufOff == _bufSize) {
        _flushBuf();
    }
    ++_wrNum;
}

void BaseRecordWrite::writeMeta(const char* data, size_t length)
{
    const uint64_t metaSize = _pHeader->getRecordStartOffset() - IndexHeader::LENGTH;
    if (length > metaSize) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "header meta too large[%s][%zu]", getPath().c_str(), length);
    }
    if (length > 0) {
        _fd.pwrite(data, length, IndexHeader::LENGTH);
    }
}

void BaseRecordWrite::_flushBuf()
{
    if (_bufOff > 0) {
        _updateCrc(_recBuf.get(), _bufOff);
        _fd.write(_recBuf.get(), _bufOff);
        _bufOff = 0;
    }
}

uint64_t BaseRecordWrite::flush(bool blFsync)
{
    const uint64_t count = _commitHeader(blFsync);
    _markConsistent();
    return count;
}

uint64_t BaseRecordWrite::_commitHeader(bool blFsync)
{
    _flushBuf();
    const uint64_t position = _fd.lseek(0, SEEK_CUR);
    if (recordAreaEnd(_pHeader->getRecordStartOffset(), _wrNum, _recLeng) != position) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid file size[%lu], recNum[%lu]",
                    static_cast<unsigned long>(position), static_cast<unsigned long>(_wrNum));
    }
    std::optional<std::string> committed;
    if (_consistentSize) {
        committed.emplace(_pHeader->output(), _pHeader->size());
    }
    _pHeader->setRecNum(_wrNum);
    _pHeader->setRecCrc(_getCrc());
    commitHeader(_fd, committed, std::string_view(_pHeader->output(), _pHeader->size()), blFsync);
    _fd.lseek(0, SEEK_END);
    return _wrNum;
}

void BaseRecordWrite::_markConsistent()
{
    _consistentSize = _fd.lseek(0, SEEK_CUR);
    _pending = false;
}

RecordWrite::RecordWrite(const orvik::Path& path, std::unique_ptr<RecordHeader> header, mode_t mode)
    : BaseRecordWrite(path, std::move(header), mode)
{}

RecordWrite::RecordWrite(const orvik::Path& path, const RecordHeaderLoader& loader, bool blCheck)
    : BaseRecordWrite(path, loader, blCheck), _recCrc(_pHeader->getRecCrc())
{}

void RecordWrite::_updateCrc(const char* data, size_t length)
{
    _recCrc = orvik::crc32(_recCrc, data, length);
}

RecordWriteAdv::RecordWriteAdv(const orvik::Path& path, std::unique_ptr<RecordHeader> header, uint32_t coverage,
                               mode_t mode)
    : BaseRecordWrite(path, std::move(header), mode), _pRd(std::make_unique<Redundancy>(coverage))
{}

RecordWriteAdv::~RecordWriteAdv() = default;

uint64_t RecordWriteAdv::flush(bool blFsync)
{
    // The file is complete only with its redundancy block: until then it counts as unflushed.
    const uint64_t count = _commitHeader(false);
    const auto [block, blockSize, dataSize, dataCrc] = _pRd->flush();
    if (recordAreaEnd(0, count, _recLeng) != dataSize) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid workflow[%lu][%lu], [%s]",
                    static_cast<unsigned long>(count), static_cast<unsigned long>(dataSize), getPath().c_str());
    }
    _fd.write(block.get(), blockSize);
    if (blFsync) {
        _fd.fsync();
    }
    _markConsistent();
    return count;
}

void RecordWriteAdv::_updateCrc(const char* data, size_t length)
{
    _pRd->scan(data, length);
}

uint32_t RecordWriteAdv::_getCrc() const
{
    return _pRd->getDataCrc();
}

MemoryRecordWrite::MemoryRecordWrite(std::unique_ptr<RecordHeader> header)
    : _pHeader(checkedHeader(std::move(header), orvik::Path())), _recLeng(_pHeader->getRecordLength())
{
    _recBuf.reserve(_recLeng * BaseRecordWrite::BUF_REC_NUM);
}

MemoryRecordWrite::MemoryRecordWrite(const std::string& image, const RecordHeaderBufferLoader& loader)
    : _pHeader(checkedHeader(loader(image), orvik::Path())), _recLeng(_pHeader->getRecordLength())
{
    const uint64_t recNum = _pHeader->getRecNum();
    if (!isExactImage(image.size(), IndexHeader::LENGTH, recNum, _recLeng)) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid header file size[%zu], recNum[%lu], recLeng[%zu]",
                    image.size(), static_cast<unsigned long>(recNum), _recLeng);
    }
    const char* records = image.data() + IndexHeader::LENGTH;
    const size_t recordBytes = image.size() - IndexHeader::LENGTH;
    const uint32_t crc = orvik::crc32(0, records, recordBytes);
    if (crc != _pHeader->getRecCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid record crc[%u][%u]", crc, _pHeader->getRecCrc());
    }
    _recBuf.assign(records, recordBytes);
    _recCrc = crc;
    _crcIdx = recNum;
}

void MemoryRecordWrite::write(const char* rec, size_t length)
{
    if (length != _recLeng) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "record size not match cbRec[%zu], _recLeng[%zu]",
                    length, _recLeng);
    }
    _recBuf.append(rec, length);
}

std::tuple<std::unique_ptr<char[]>, size_t, uint64_t> MemoryRecordWrite::flush()
{
    const uint64_t recNum = _recNum();
    const size_t folded = _crcIdx * _recLeng;
    _recCrc = orvik::crc32(_recCrc, _recBuf.data() + folded, _recBuf.size() - folded);
    _crcIdx = recNum;
    _pHeader->setRecNum(recNum);
    _pHeader->setRecCrc(_recCrc);

    const size_t imageSize = IndexHeader::LENGTH + _recBuf.size();
    auto image = std::make_unique<char[]>(imageSize);
    std::memcpy(image.get(), _pHeader->output(), IndexHeader::LENGTH);
    std::memcpy(image.get() + IndexHeader::LENGTH, _recBuf.data(), _recBuf.size());
    return {std::move(image), imageSize, recNum};
}

} // namespace DedupEngine
