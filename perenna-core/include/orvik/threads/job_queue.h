// A bounded blocking queue of jobs between threads.
#pragma once

#include <cinttypes>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <utility>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/threads/annotated_mutex.h"
#include "orvik/threads/job_timer.h"
#include "orvik/threads/timeout_manager.h"
#include "orvik/threads/wait_clock.h"

namespace orvik {

// Bounded blocking queue of jobs. A finished queue takes no more jobs and drains; a stopped one
// fails every push and pop with QueueStuck at once. Stop wins over finish.
// Any number of pushers and takers may call at once.
template <typename JOB> class JobQueue {
public:
    explicit JobQueue(size_t size) : _size(size)
    {
        if (size == 0) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid size[%zu]", size);
        }
    }
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Waits while the queue is full or locked.
    void push(JOB job)
    {
        threads::WaitableMutexLock lock(_lock);
        if (_pPushTimer) {
            _pPushTimer->pause();
        }
        _cvPush.wait(lock.native(),
                     [this]() ORVIK_REQUIRES(_lock) { return _blStop || (!_blLocked && _leng < _size); });
        if (_blStop) {
            throwStuck();
        }
        if (_blFinish) {
            ORVIK_THROW(orvik::exception::Exception, "Error: push job after finish");
        }
        _queue.push_back(std::move(job));
        if (++_leng == 1) {
            _cvPop.notify_all();
        }
        if (_pPushTimer) {
            _pPushTimer->run();
        }
    }

    // The oldest job; `timeout` in milliseconds, or NoTimeLimit.
    JOB pop(int64_t timeout = NoTimeLimit)
    {
        if (timeout < 1 && timeout != NoTimeLimit) {
            ORVIK_THROW(orvik::exception::Exception, "invalid argument: timeout[%" PRId64 "]", timeout);
        }
        threads::WaitableMutexLock lock(_lock);
        const auto deadline = timeout == NoTimeLimit ? threads::WaitClock::time_point::max()
                                                     : threads::waitClockNow() + std::chrono::milliseconds(timeout);
        ++_popWaitCnt;
        if (_blLocked && _leng == 0) {
            _cvWaitFull.notify_all();
        }
        if (_pPopTimer) {
            _pPopTimer->pause();
        }
        const auto ready = [this]() ORVIK_REQUIRES(_lock) { return _leng > 0 || _blFinish || _blStop; };
        if (timeout == NoTimeLimit) {
            _cvPop.wait(lock.native(), ready);
        } else if (!threads::waitUntil(_cvPop, lock.native(), deadline, ready)) {
            --_popWaitCnt;
            if (_pPopTimer) {
                _pPopTimer->run();
            }
            ORVIK_THROW(orvik::exception::Timeout, "waiting for job after timeout expired: [%" PRId64 "] milliseconds",
                        timeout);
        }
        --_popWaitCnt;
        if (_blStop) {
            throwStuck();
        }
        if (_leng == 0) {
            ORVIK_THROW(orvik::exception::EndOfQueue, "End of queue");
        }
        JOB job = std::move(_queue.front());
        _queue.pop_front();
        if (_leng-- == _size) {
            _cvPush.notify_all();
        }
        if (_pPopTimer) {
            _pPopTimer->run();
        }
        return job;
    }

    void finish()
    {
        const threads::MutexLock guard(_lock);
        if (_blLocked && !_blStop) {
            ORVIK_THROW(orvik::exception::Exception, "finish() while being locked");
        }
        _blFinish = true;
        _cvPop.notify_all();
    }

    void stop()
    {
        const threads::MutexLock guard(_lock);
        _blStop = true;
        _cvPush.notify_all();
        _cvPop.notify_all();
        _cvWaitFull.notify_all();
    }

    // Holds pushers back and waits until the queue is empty and `size` takers wait in pop, so
    // that all taken work is done.
    void lockFlush(size_t size)
    {
        threads::WaitableMutexLock lock(_lock);
        _blLocked = true;
        _cvWaitFull.wait(lock.native(), [this, size]() ORVIK_REQUIRES(_lock) {
            return _blStop || (_leng == 0 && _popWaitCnt >= size);
        });
        if (_blStop) {
            throwStuck();
        }
    }

    void unlock()
    {
        const threads::MutexLock guard(_lock);
        _blLocked = false;
        _cvPush.notify_all();
    }

    size_t length()
    {
        const threads::MutexLock guard(_lock);
        return _leng;
    }

    void bindPushTimer(JobTimer* timer)
    {
        const threads::MutexLock guard(_lock);
        _pPushTimer = timer;
    }
    void bindPopTimer(JobTimer* timer)
    {
        const threads::MutexLock guard(_lock);
        _pPopTimer = timer;
    }

private:
    [[noreturn]] static void throwStuck() { ORVIK_THROW(orvik::exception::QueueStuck, "Queue stuck due to stop()"); }

    const size_t _size;
    // Guards the jobs, the queue's state and the bound timers; the three condition variables wait on it.
    threads::Mutex _lock;
    bool _blFinish ORVIK_GUARDED_BY(_lock) = false;
    bool _blStop ORVIK_GUARDED_BY(_lock) = false;
    bool _blLocked ORVIK_GUARDED_BY(_lock) = false;
    std::list<JOB> _queue ORVIK_GUARDED_BY(_lock);
    size_t _leng ORVIK_GUARDED_BY(_lock) = 0;
    std::condition_variable _cvPush;
    std::condition_variable _cvPop;
    size_t _popWaitCnt ORVIK_GUARDED_BY(_lock) = 0;
    std::condition_variable _cvWaitFull;
    JobTimer* _pPushTimer ORVIK_GUARDED_BY(_lock) = nullptr;
    JobTimer* _pPopTimer ORVIK_GUARDED_BY(_lock) = nullptr;
};

} // namespace orvik
