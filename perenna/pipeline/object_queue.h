// The inbox of one pipeline stage: a first-in first-out list of object pointers that it does not own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>

#include "orvik/threads/annotated_mutex.h"

class ObjectQueue {
public:
    void push(void* object);
    // The oldest object, also after close; null when none came within `timeoutSeconds` (-1: no limit) or the
    // queue was closed while waiting.
    void* pop(int timeoutSeconds);
    size_t size() const;

    // Waiters see it at their next wake-up.
    void close() { _closed.store(true); }
    bool isClosed() const { return _closed.load(); }
    void wakeAll() { _cv.notify_all(); }

private:
    std::atomic<bool> _closed{false};
    mutable orvik::threads::Mutex _mutex;
    std::condition_variable _cv;
    std::deque<void*> _objects ORVIK_GUARDED_BY(_mutex);
};
