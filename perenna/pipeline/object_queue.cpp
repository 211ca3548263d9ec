#include "object_queue.h"

#include <chrono>

void ObjectQueue::push(void* object)
{
    {
        const orvik::threads::MutexLock lock(_mutex);
        _objects.push_back(object);
    }
    _cv.notify_one();
}

void* ObjectQueue::pop(int timeoutSeconds)
{
    orvik::threads::WaitableMutexLock lock(_mutex);
    for (;;) {
        if (!_objects.empty()) {
            void* object = _objects.front();
            _objects.pop_front();
            return object;
        }
        const auto ready = [this]() ORVIK_REQUIRES(_mutex) { return !_objects.empty() || _closed.load(); };
        if (timeoutSeconds < 0) {
            _cv.wait(lock.native(), ready);
        } else if (!_cv.wait_for(lock.native(), std::chrono::seconds(timeoutSeconds), ready)) {
            return nullptr;
        }
        if (_closed.load()) {
            return nullptr;
        }
    }
}

size_t ObjectQueue::size() const
{
    const orvik::threads::MutexLock lock(_mutex);
    return _objects.size();
}
