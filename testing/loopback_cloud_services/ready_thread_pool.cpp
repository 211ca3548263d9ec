/*
 * Runs queued jobs on a fixed set of threads, with one mutex guarding the queue, the stop flag and
 * the count of waiting threads. The constructor returns once each thread has reached its wait.
 * shutdown has to run before destruction, since it is what joins the threads.
 */
#include "ready_thread_pool.h"

#include <utility>

namespace palisor::testing {

ReadyThreadPool::ReadyThreadPool(size_t threads)
{
    _threads.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        _threads.emplace_back([this] { work(); });
    }
    orvik::threads::WaitableMutexLock lock(_mutex);
    _threadWaits.wait(lock.native(), [&]() ORVIK_REQUIRES(_mutex) { return _waiting == threads; });
}

void ReadyThreadPool::enqueue(std::function<void()> job)
{
    {
        const orvik::threads::MutexLock lock(_mutex);
        _jobs.push_back(std::move(job));
    }
    _work.notify_one();
}

void ReadyThreadPool::shutdown()
{
    {
        const orvik::threads::MutexLock lock(_mutex);
        _stopping = true;
    }
    _work.notify_all();
    for (std::thread& thread : _threads) {
        thread.join();
    }
}

void ReadyThreadPool::work()
{
    for (;;) {
        std::function<void()> job;
        {
            orvik::threads::WaitableMutexLock lock(_mutex);
            ++_waiting;
            _threadWaits.notify_one();
            _work.wait(lock.native(), [&]() ORVIK_REQUIRES(_mutex) { return _stopping || !_jobs.empty(); });
            --_waiting;
            // A stop does not drop queued jobs: a thread leaves only when the queue is empty.
            if (_jobs.empty()) {
                return;
            }
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        job();
    }
}

} // namespace palisor::testing
