// The loopback HTTP servers' pool of request threads.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "orvik/threads/annotated_mutex.h"

namespace palisor::testing {

// As the library's own pool, but built only once every thread waits for work. A test may fork right after its server
// starts (a private mount namespace): a thread still starting up may hold a lock of the allocator at that moment,
// which the child of a sanitizer build would then wait on for ever.
class ReadyThreadPool : public httplib::TaskQueue {
public:
    explicit ReadyThreadPool(size_t threads);
    ~ReadyThreadPool() override = default;
    ReadyThreadPool(const ReadyThreadPool&) = delete;
    ReadyThreadPool& operator=(const ReadyThreadPool&) = delete;

    void enqueue(std::function<void()> job) override;
    void shutdown() override;

private:
    void work();

    orvik::threads::Mutex _mutex;
    // A job or the stop for the threads; a thread that waits for the constructor.
    std::condition_variable _work;
    std::condition_variable _threadWaits;
    std::deque<std::function<void()>> _jobs ORVIK_GUARDED_BY(_mutex);
    size_t _waiting ORVIK_GUARDED_BY(_mutex) = 0;
    bool _stopping ORVIK_GUARDED_BY(_mutex) = false;
    std::vector<std::thread> _threads;
};

} // namespace palisor::testing
