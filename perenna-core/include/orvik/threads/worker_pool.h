// Worker threads that drain a bounded job queue.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/threads/job_queue.h"
#include "orvik/threads/job_timer.h"
#include "orvik/threads/timeout_manager.h"

namespace orvik {

namespace detail {

inline void logWorkerFailure(const orvik::exception::Exception& e)
{
    Logger::LogException(Logger::L_DEBUG, Logger::DEFAULT_COMPONENT, "[DEBUG]", __FILE__, __LINE__,
                         static_cast<uint32_t>(::getpid()), static_cast<uint64_t>(::pthread_self()), e,
                         Logger::DEFAULT_FLAG, 0);
}

} // namespace detail

// Worker threads that drain a bounded job queue; worker t owns the t-th store, if any. The first
// worker failure stops the queue (pushers then get QueueStuck) and is rethrown by join. The
// watchdog fires when no worker has taken a job for the time-out.
// exec may be called from any number of threads; join, cancel and the destructor come from the owner.
template <typename JOB, typename STORE> class WorkerPoolAdv {
public:
    using Func = std::function<void(JOB&&, STORE*, int)>;

    WorkerPoolAdv(uint32_t threadNum, size_t queueSize, Func func, std::list<std::unique_ptr<STORE>> stores,
                  int64_t timeout, TimeoutCB timeoutCB, bool blProfiling)
        : _threadJobCnt(threadNum), _queue(queueSize), _storeList(std::move(stores)),
          _pTimer(blProfiling ? std::make_unique<JobTimer>(threadNum) : nullptr),
          _timeoutManager(timeout, std::move(timeoutCB))
    {
        if (threadNum == 0 || (!_storeList.empty() && _storeList.size() != threadNum)) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "threadNum[%u], storeList[%zu]", threadNum,
                        _storeList.size());
        }
        if (!func) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "null function pointer");
        }
        if (_pTimer) {
            _queue.bindPopTimer(_pTimer.get());
        }
        std::vector<STORE*> storeOf(threadNum, nullptr);
        int index = 0;
        for (auto& store : _storeList) {
            storeOf[index++] = store.get();
        }
        try {
            for (uint32_t t = 0; t < threadNum; ++t) {
                _futs.push_back(std::async(std::launch::async,
                                           [this, func, store = storeOf[t], t] { _work(func, store, int(t)); }));
            }
        } catch (...) {
            cancel();
            throw;
        }
    }
    WorkerPoolAdv(const WorkerPoolAdv&) = delete;
    WorkerPoolAdv& operator=(const WorkerPoolAdv&) = delete;

    // Normal flow joins before destruction; a pool left unjoined is logged and joined here, and one
    // destroyed while an exception propagates is cancelled. Never throws.
    virtual ~WorkerPoolAdv()
    {
        if (std::uncaught_exceptions() > 0) {
            cancel();
            return;
        }
        if (!_hasRunningWorkers()) {
            return;
        }
        ORVIK_LOG_ERROR("Destruct WorkerPool without join()");
        try {
            join();
        } catch (const orvik::exception::Exception& e) {
            detail::logWorkerFailure(e);
        } catch (...) {
            ORVIK_LOG_ERROR("worker failed with a foreign exception");
        }
    }

    void exec(JOB job) { _queue.push(std::move(job)); }

    // Waits until all submitted work is done; rethrows the first worker failure. The busy time in
    // milliseconds when profiling, else 0.
    virtual uint64_t join()
    {
        try {
            _queue.finish();
        } catch (...) {
            cancel();
            throw;
        }
        std::exception_ptr first;
        {
            std::lock_guard guard(_lock);
            for (auto& fut : _futs) {
                if (!fut.valid()) {
                    if (!first) {
                        first = _joinedTwice();
                    }
                    continue;
                }
                try {
                    fut.get();
                } catch (...) {
                    if (!first) {
                        first = std::current_exception();
                    }
                }
            }
        }
        if (first) {
            std::rethrow_exception(first);
        }
        return _pTimer ? _pTimer->getRunningMs() : 0;
    }

    // Abandons the queued jobs and waits for the workers; their failures are only logged.
    void cancel()
    {
        _queue.stop();
        std::lock_guard guard(_lock);
        for (auto& fut : _futs) {
            if (!fut.valid()) {
                continue;
            }
            try {
                fut.get();
            } catch (const orvik::exception::Exception& e) {
                detail::logWorkerFailure(e);
            } catch (...) {
            }
        }
    }

    size_t getQueueLength() { return _queue.length(); }
    std::vector<uint64_t> getThreadPerformance() const
    {
        std::vector<uint64_t> counts;
        counts.reserve(_threadJobCnt.size());
        for (const auto& count : _threadJobCnt) {
            counts.push_back(count.load());
        }
        return counts;
    }
    uint64_t getDoneJob() const
    {
        uint64_t done = 0;
        for (const auto& count : _threadJobCnt) {
            done += count.load();
        }
        return done;
    }
    uint64_t getCurrentRunningTime() { return _pTimer ? _pTimer->getCurrentRunningMs() : 0; }
    // Holds submitters back until every worker waits for a job; the jobs done so far.
    uint64_t lockFlush()
    {
        _queue.lockFlush(_threadJobCnt.size());
        return getDoneJob();
    }
    void unlock() { _queue.unlock(); }

    // Stops the queue without waiting for the workers; cancel() still has to wait for them.
    void stop() { _queue.stop(); }
    // The busy-time meter, null without profiling.
    JobTimer* busyTimer() const { return _pTimer.get(); }
    // Pushers into this pool pause `timer` while they wait for room.
    void bindPushTimer(JobTimer* timer) { _queue.bindPushTimer(timer); }

private:
    void _work(const Func& func, STORE* store, int t)
    {
        try {
            for (;;) {
                JOB job = _take();
                func(std::move(job), store, t);
                ++_threadJobCnt[t];
            }
        } catch (const orvik::exception::EndOfQueue&) {
        } catch (const orvik::exception::QueueStuck&) {
            // A stuck queue downstream stops this pool too, so the stop travels back to the producer.
            _queue.stop();
            ORVIK_LOG_DEBUG("Stop due to queue stuck");
        } catch (...) {
            _queue.stop();
            throw;
        }
    }

    JOB _take()
    {
        for (;;) {
            try {
                JOB job = _queue.pop(_timeoutManager.getTimeout());
                _timeoutManager.reset();
                return job;
            } catch (const orvik::exception::Timeout&) {
                _timeoutManager.trigger();
            }
        }
    }

    bool _hasRunningWorkers()
    {
        std::lock_guard guard(_lock);
        for (auto& fut : _futs) {
            if (fut.valid()) {
                return true;
            }
        }
        return false;
    }

    static std::exception_ptr _joinedTwice()
    {
        try {
            ORVIK_THROW(orvik::exception::Exception, "thread has been joined");
        } catch (...) {
            return std::current_exception();
        }
    }

    std::vector<std::atomic<uint64_t>> _threadJobCnt;
    JobQueue<JOB> _queue;
    std::list<std::unique_ptr<STORE>> _storeList;
    std::list<std::future<void>> _futs;
    // Guards the join state.
    std::mutex _lock;
    std::unique_ptr<JobTimer> _pTimer;
    TimeoutManager _timeoutManager;
};

// A pool whose workers need no store.
template <typename JOB> class WorkerPool : public WorkerPoolAdv<JOB, unsigned int> {
public:
    using SimpleFunc = std::function<void(JOB&&, int)>;

    WorkerPool(uint32_t threadNum, size_t queueSize, SimpleFunc func, int64_t timeout, TimeoutCB timeoutCB,
               bool blProfiling)
        : WorkerPoolAdv<JOB, unsigned int>(threadNum, queueSize, wrap(std::move(func)), {}, timeout,
                                           std::move(timeoutCB), blProfiling)
    {}
    WorkerPool(uint32_t threadNum, size_t queueSize, SimpleFunc func, bool blProfiling = false)
        : WorkerPool(threadNum, queueSize, std::move(func), NoTimeLimit, nullptr, blProfiling)
    {}

private:
    static typename WorkerPoolAdv<JOB, unsigned int>::Func wrap(SimpleFunc func)
    {
        if (!func) {
            return nullptr;
        }
        return [func = std::move(func)](JOB&& job, unsigned int*, int t) { func(std::move(job), t); };
    }
};

} // namespace orvik
