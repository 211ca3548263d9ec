#include "helper/stream.h"

#include "helper/ksr_stream_helper.h"

#include <utility>

namespace Helper {

Stream::Stream(std::string mainAccountId, std::string streamToken, std::string privateKey, std::string deviceId)
    : streamToken(std::move(streamToken)), mainAccountId(std::move(mainAccountId)), privateKey(std::move(privateKey)),
      deviceId(std::move(deviceId))
{}

void Stream::setStopCondition(StopCondition stopCondition)
{
    orvik::threads::MutexLock lock(_callbackMutex);
    _stopCondition = std::move(stopCondition);
}

void Stream::setProgressCallback(ProgressCallback progressCallback)
{
    orvik::threads::MutexLock lock(_callbackMutex);
    _progressCallback = std::move(progressCallback);
}

bool Stream::stopRequested() const
{
    StopCondition condition;
    {
        orvik::threads::MutexLock lock(_callbackMutex);
        condition = _stopCondition;
    }
    return condition && condition();
}

bool Stream::hasProgressCallback() const
{
    orvik::threads::MutexLock lock(_callbackMutex);
    return static_cast<bool>(_progressCallback);
}

void Stream::reportProgress(uint64_t totalWrittenSize, uint64_t changedBlockSize) const
{
    ProgressCallback callback;
    {
        orvik::threads::MutexLock lock(_callbackMutex);
        callback = _progressCallback;
    }
    if (callback) {
        callback(totalWrittenSize, changedBlockSize);
    }
}

std::unique_ptr<Stream> createStreamHelper(const std::string& mainAccountId, const std::string& streamToken,
                                           const std::string& privateKey, const std::string& deviceId)
{
    return std::make_unique<KSR::StreamHelper>(mainAccountId, streamToken, privateKey, deviceId);
}

} // namespace Helper
