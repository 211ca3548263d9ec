#include "transfer_agent/transfer_uploader.h"

#include "grpc/abort_watch.h"
#include "orvik/exception/throw.h"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/logger.h"
#include "orvik/utility"

namespace orvik {

TransferUploader::TransferUploader(const AuthInfo& auth, int threadCnt, size_t queueNum,
                                   const std::shared_ptr<RateLimiter>& rateLimiter)
    : _auth(auth), _threadCnt(threadCnt), _queueNum(queueNum)
{
    // Without a worker, a flush after addJob would never return.
    if (_threadCnt < 1) {
        ORVIK_THROW(exception::InvalidArgument, "thread count [%d] must be at least 1", _threadCnt);
    }
    const DedupResourceContext context(_auth.getAccountId(), std::nullopt);
    for (int t = 0; t < _threadCnt; ++t) {
        _pTA.push_back(_makeAgent(context));
    }
    _pWorkers = std::make_unique<WorkerPool<UploadJob>>(
        static_cast<uint32_t>(_threadCnt), _queueNum,
        [this, rateLimiter, context](UploadJob&& job, int t) { _upload(job, t, context, rateLimiter); });
}

TransferUploader::~TransferUploader()
{
    _pWorkers->cancel();
}

PTransferAgent TransferUploader::_makeAgent(const DedupResourceContext& context) const
{
    PTransferAgent agent = TransferAgent::factory(_auth, context);
    if (!agent) {
        ORVIK_THROW(exception::InvalidArgument, "no transfer agent for mode[%d]",
                    static_cast<int>(_auth.getAuthType()));
    }
    return agent;
}

void TransferUploader::_upload(const UploadJob& job, int threadOrderID, const DedupResourceContext& context,
                               const std::shared_ptr<RateLimiter>& rateLimiter)
{
    if (threadOrderID < 0 || static_cast<size_t>(threadOrderID) >= _pTA.size()) {
        ORVIK_THROW(exception::InvalidArgument, "invalid _pTA size [%zd], threadOrderID[%d]",
                    static_cast<ssize_t>(_pTA.size()), threadOrderID);
    }
    PTransferAgent& agent = _pTA[static_cast<size_t>(threadOrderID)];
    for (int attempt = 0;; ++attempt) {
        try {
            agent->sendFile(job.srcPath, job.dstPath, {}, rateLimiter);
            return;
        } catch (const exception::Exception& e) {
            if (Grpc::isAborted()) {
                throw;
            }
            ORVIK_LOG_WARNING("TransferUploader sendFile failed with exception[%s], http status/curl[%d] [%s], retry "
                              "[%d] with reconstructed TransferAgent",
                              e.getExceptionName().c_str(), e.getNetworkCode(), e.what(), attempt);
            if (attempt == Attempts - 1) {
                throw;
            }
        }
        agent = _makeAgent(context);
        Grpc::pauseUnlessAborted(exponential_retry_seconds(static_cast<unsigned>(attempt)) * 1000U);
    }
}

void TransferUploader::_raiseStopped()
{
    _pWorkers->join();
    ORVIK_THROW(exception::Exception, "upload queue stopped");
}

void TransferUploader::addJob(UploadJob&& job)
{
    std::lock_guard lock(_lock);
    if (_pTA.size() != static_cast<size_t>(_threadCnt)) {
        ORVIK_THROW(exception::InvalidArgument, "uploadworker not init or ta size [%zd] error",
                    static_cast<ssize_t>(_pTA.size()));
    }
    if (!_uploadDst.insert(job.dstPath).second) {
        ORVIK_THROW(exception::FileExist, "upload to same destination [%s]", job.dstPath.c_str());
    }
    try {
        _pWorkers->exec(std::move(job));
    } catch (const exception::QueueStuck&) {
        _raiseStopped();
    }
}

void TransferUploader::flush()
{
    std::lock_guard lock(_lock);
    try {
        _pWorkers->lockFlush();
        _pWorkers->unlock();
    } catch (const exception::QueueStuck&) {
        _raiseStopped();
    }
    _uploadDst.clear();
}

void TransferUploader::cancel()
{
    std::lock_guard lock(_lock);
    _pWorkers->cancel();
    _uploadDst.clear();
}

bool TransferUploader::isDstExist(const Path& dst) const
{
    std::lock_guard lock(_lock);
    return _uploadDst.count(dst) != 0;
}

std::set<Path> TransferUploader::getUploadDst() const
{
    std::lock_guard lock(_lock);
    return _uploadDst;
}

} // namespace orvik
