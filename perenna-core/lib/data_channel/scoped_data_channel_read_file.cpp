#include "orvik/data_channel/scoped_data_channel_read_file.h"

#include <unistd.h>

#include <algorithm>

#include "orvik/cache"
#include "orvik/exception/exception"
#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/utility"
#include "transfer_agent/transfer_retry_decorator.h"

namespace orvik {

using Util::InterruptPoint::setInterruptPoint;

ScopedDataChannelReadAgent::ScopedDataChannelReadAgent(const std::shared_ptr<DataChannelReadAgentPool>& agentPool,
                                                       const Path& remotePath, RequestFileType fileType)
    : _path(remotePath), _fileType(fileType), _agentPool(agentPool), _agent(_agentPool->getAgent(_path, _fileType))
{}

ScopedDataChannelReadAgent::~ScopedDataChannelReadAgent()
{
    try {
        _agentPool->releaseAgent(_agent);
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "~ScopedDataChannelReadAgent");
    }
}

std::string ScopedDataChannelReadAgent::read(uint64_t offset, uint64_t len)
{
    std::string result;
    transferRetryDecorator(
        [&](int retry) {
            setInterruptPoint("ScopedDataChannelReadAgent::BeforeReleaseAgent");
            if (retry != 0) {
                // Parked again and borrowed back: a stream the failure dropped is reopened on the way.
                _agentPool->releaseAgent(_agent);
                setInterruptPoint("ScopedDataChannelReadAgent::BeforeGetAgent");
                _agent = _agentPool->getAgent(_path, _fileType);
            }
            setInterruptPoint("ScopedDataChannelReadAgent::BeforeRead");
            result = _agent->read(offset, len);
            setInterruptPoint("ScopedDataChannelReadAgent::AfterRead");
        },
        RetryPolicy::GetTransferRetryPolicy(orvik::exponential_retry_seconds));
    return result;
}

uint64_t ScopedDataChannelReadAgent::getSize() const
{
    return _agent->getSize();
}

ScopedDataChannelReadFile::ScopedDataChannelReadFile(const Path& remotePath,
                                                     const std::shared_ptr<DataChannelReadAgentPool>& agentPool,
                                                     const std::shared_ptr<CacheHelper>& cacheHelper,
                                                     RequestFileType fileType)
    : _path(remotePath), _fileType(fileType), _agentPool(agentPool), _cacheHelper(cacheHelper),
      _fileSize(ScopedDataChannelReadAgent(_agentPool, _path, _fileType).getSize()),
      _offset(std::make_unique<ReadOffset>())
{}

ScopedDataChannelReadFile::~ScopedDataChannelReadFile() = default;

size_t ScopedDataChannelReadFile::read(char* stBuf, size_t cbBuf) const
{
    const uint64_t position = _offset->get();
    pread(stBuf, cbBuf, position);
    _offset->set(position + cbBuf);
    return cbBuf;
}

size_t ScopedDataChannelReadFile::pread(char* stBuf, size_t cbBuf, uint64_t offset) const
{
    const uint64_t end = offset + cbBuf;
    try {
        for (uint64_t current = offset; current < end;) {
            // At most the pages one cache holds per piece.
            const uint64_t pieceEnd = _cacheHelper->getFileCache(_path)->getReadEndOffset(current, end - current);
            _pread(stBuf + (current - offset), pieceEnd - current, current);
            current = pieceEnd;
        }
    } catch (const orvik::exception::ResourceBusy&) {
        ORVIK_LOG_ERROR("Reading file [%s] has been interrupt due to resource busy", _path.c_str());
        throw;
    }
    return cbBuf;
}

size_t ScopedDataChannelReadFile::secureRead(char* stBuf, size_t cbBuf) const
{
    return read(stBuf, cbBuf);
}

size_t ScopedDataChannelReadFile::securePread(char* stBuf, size_t cbBuf, uint64_t offset) const
{
    return pread(stBuf, cbBuf, offset);
}

void ScopedDataChannelReadFile::write(const char* /*stBuf*/, size_t /*cbBuf*/) const
{
    ORVIK_THROW(orvik::exception::Exception, "Invalid Usage: ScopedDataChannelReadFile not support write");
}

uint64_t ScopedDataChannelReadFile::lseek(int64_t offset, int whence) const
{
    switch (whence) {
    case SEEK_SET:
        _offset->set(static_cast<uint64_t>(offset));
        break;
    case SEEK_CUR:
        _offset->move(offset);
        break;
    case SEEK_END:
        _offset->set(_fileSize + static_cast<uint64_t>(offset));
        break;
    default:
        break;
    }
    return _offset->get();
}

os::FileHandle ScopedDataChannelReadFile::get() const
{
    ORVIK_THROW(orvik::exception::Exception, "Invalid Usage: ScopedDataChannelReadFile not support get");
}

void ScopedDataChannelReadFile::fsync() const
{
    ORVIK_THROW(orvik::exception::Exception, "Invalid Usage: ScopedDataChannelReadFile not support fsync");
}

size_t ScopedDataChannelReadFile::_pread(char* buf, size_t bufSize, uint64_t offset) const
{
    const std::shared_ptr<FileCache> cache = _cacheHelper->getFileCache(_path);
    if (bufSize > cache->getCachePageSize() * FileCache::MAX_CACHE_PAGE_COUNT) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Should not pread over max cache size");
    }
    // Held across the remote read, so misses of one file are fetched once.
    const std::unique_lock<std::mutex> lock = cache->getFileCacheLock();
    const CacheReadResult result = cache->tryReadFromCache(buf, offset, bufSize);
    if (result.isHit) {
        return bufSize;
    }
    const size_t size = FileCache::GetPreReadSize(result, _fileSize);
    const std::string data =
        ScopedDataChannelReadAgent(_agentPool, _path, _fileType).read(result.missStartOffset, size);
    cache->updateCache(data.data(), result.missStartOffset, data.size());

    const uint64_t start = std::max(offset, result.missStartOffset);
    if (!cache->tryReadFromCache(buf + (start - offset), start, offset + bufSize - start).isHit) {
        ORVIK_THROW(orvik::exception::Exception, "cache should always hit after update cache, check the flow");
    }
    return bufSize;
}

} // namespace orvik
