#include "zelmdedup-engine/repository/record_iterator.h"

#include <unistd.h>

#include <algorithm>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "record_layout.h"
#include "transfer_data.pb.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

constexpr size_t READ_REC_NUM = 4096;

} // namespace

RecordIterator::RecordIterator(const orvik::Path& path, const std::shared_ptr<IoHelper>& io,
                               const RecordHeaderLoader& loader, uint64_t startOffset)
    : _pFd(io->getCachedSequenceIdScopedFdReader(path, orvik::Grpc::DataChannel::RequestFileType::Default)),
      _pHeader(loader(*_pFd)), _recLeng(_pHeader->getRecordLength()), _recNum(_pHeader->getRecNum()),
      _bufSize(_recLeng * READ_REC_NUM), _startOffset(startOffset), _recBuf(std::make_unique<char[]>(_bufSize))
{
    if (_recNum > 0) {
        const uint64_t fileSize = _pFd->getSize();
        const auto recordsEnd = recordAreaEnd(_startOffset + _pHeader->getRecordStartOffset(), _recNum, _recLeng);
        if (!recordsEnd || fileSize < *recordsEnd) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "invalid file size[%lu], recNum[%lu], [%s]",
                        static_cast<unsigned long>(fileSize), static_cast<unsigned long>(_recNum), path.c_str());
        }
    }
    resetToBegin();
}

RecordIterator::~RecordIterator() = default;

const orvik::Path& RecordIterator::getPath() const
{
    return _pFd->getPath();
}

const char* RecordIterator::data() const
{
    if (isEnd()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "end of iterator[%s]", getPath().c_str());
    }
    return _recBuf.get() + _bufOff;
}

void RecordIterator::advance()
{
    if (isEnd()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "end of iterator[%s]", getPath().c_str());
    }
    ++_idx;
    _bufOff += _recLeng;
    if (isEnd()) {
        if (_checkCrc != _pHeader->getRecCrc()) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "invalid record crc[%s][%u][%u]", getPath().c_str(),
                        _pHeader->getRecCrc(), _checkCrc);
        }
    } else if (_bufOff == _bufSize) {
        readBuf();
    }
}

void RecordIterator::resetToBegin()
{
    _idx = 0;
    _checkCrc = 0;
    _bufOff = 0;
    _pFd->lseek(static_cast<int64_t>(_startOffset + _pHeader->getRecordStartOffset()), SEEK_SET);
    if (_recNum > 0) {
        readBuf();
    }
}

void RecordIterator::readBuf()
{
    const size_t wanted = std::min<uint64_t>(_bufSize, (_recNum - _idx) * _recLeng);
    const size_t got = _pFd->read(_recBuf.get(), wanted);
    _checkCrc = orvik::crc32(_checkCrc, _recBuf.get(), got);
    _bufOff = 0;
    // The file was long enough when it was opened; a shorter read would hand out stale bytes.
    if (got != wanted) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid file size[%lu], recNum[%lu], [%s]",
                    static_cast<unsigned long>(_pFd->getSize()), static_cast<unsigned long>(_recNum),
                    getPath().c_str());
    }
}

RecordMemoryIterator::RecordMemoryIterator(const std::string& image, const RecordHeaderBufferLoader& loader)
    : _pHeader(loader(image)), _recLeng(_pHeader->getRecordLength()), _recNum(_pHeader->getRecNum())
{
    if (!isExactImage(image.size(), IndexHeader::LENGTH, _recNum, _recLeng)) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid file size[%zu], recNum[%lu]", image.size(),
                    static_cast<unsigned long>(_recNum));
    }
    _pData.assign(image, IndexHeader::LENGTH);
    const uint32_t crc = orvik::crc32(0, _pData.data(), _pData.size());
    if (crc != _pHeader->getRecCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid record crc[%u][%u]", _pHeader->getRecCrc(), crc);
    }
}

RecordMemoryIterator::~RecordMemoryIterator() = default;

const char* RecordMemoryIterator::data() const
{
    if (isEnd()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "end of iterator");
    }
    return _pData.data() + _idx * _recLeng;
}

void RecordMemoryIterator::advance()
{
    if (isEnd()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "end of iterator");
    }
    ++_idx;
}

} // namespace DedupEngine
