// Many local files sent to a repository's remote store at once: a fixed number of workers, each with
// its own transfer agent, fed from one bounded queue and sharing one bandwidth limiter.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/threads/worker_pool.h"
#include "orvik/transfer_agent/rate_limiter.h"
#include "orvik/transfer_agent/transfer_agent.h"

namespace orvik {

struct UploadJob {
    UploadJob(const Path& src, const Path& dst) : srcPath(src), dstPath(dst) {}

    const Path srcPath;
    const Path dstPath;
};

// A failed upload (three attempts, each on a new agent) stops the workers; the next addJob or flush
// raises it, and the uploader takes no more work. Destinations must be unique between two flushes.
// One owner thread adds jobs, flushes and cancels; the uploads run on the workers' threads.
class TransferUploader {
public:
    static constexpr int Attempts = 3;

    // InvalidArgument for fewer than one thread or a queue bound of 0; the factory's errors when an
    // agent cannot be built. An empty limiter uploads without a cap.
    TransferUploader(const AuthInfo& auth, int threadCnt, size_t queueNum,
                     const std::shared_ptr<RateLimiter>& rateLimiter);
    // Drops the jobs not yet sent; failures are not reported (flush first to learn them).
    ~TransferUploader();
    TransferUploader(const TransferUploader&) = delete;
    TransferUploader& operator=(const TransferUploader&) = delete;

    // Blocks while the queue is full. FileExist for a destination already pending.
    void addJob(UploadJob&& job);
    // Returns once every added job was sent; the destinations may then be used again.
    void flush();
    // Drops the waiting jobs and lets the jobs in hand finish; the uploader takes no more work.
    void cancel();

    bool isDstExist(const Path& dst) const;
    std::set<Path> getUploadDst() const;
    AuthInfo getAuthInfo() const { return _auth; }

private:
    void _upload(const UploadJob& job, int threadOrderID, const DedupResourceContext& context,
                 const std::shared_ptr<RateLimiter>& rateLimiter);
    PTransferAgent _makeAgent(const DedupResourceContext& context) const;
    // After the queue was stopped: the first worker failure, or why no more work is taken.
    [[noreturn]] void _raiseStopped();

    const AuthInfo _auth;
    const int _threadCnt;
    const size_t _queueNum;
    // Guards the pending destinations and the stop state.
    mutable std::mutex _lock;
    std::unique_ptr<WorkerPool<UploadJob>> _pWorkers;
    // The agent at index t serves worker t only.
    std::vector<PTransferAgent> _pTA;
    std::set<Path> _uploadDst;
};

} // namespace orvik
