// A small thread-safe pool of expensive objects (large buffers): handed out, given back, reused.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace orvik {

template <typename T> class ObjectPool {
public:
    using Constructor = std::function<std::unique_ptr<T>()>;

    // Keeps at most `capacity` returned objects; `constructor` makes a new one when none is kept.
    ObjectPool(size_t capacity, Constructor constructor) : _capacity(capacity), _constructor(std::move(constructor)) {}
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    std::unique_ptr<T> allocate()
    {
        {
            std::lock_guard lock(_mutex);
            if (!_objects.empty()) {
                std::unique_ptr<T> object = std::move(_objects.front());
                _objects.pop_front();
                return object;
            }
        }
        // Constructing can be slow (a 40 MiB buffer); other threads need not wait for it.
        return _constructor();
    }

    // Kept for reuse while the pool holds fewer than its capacity, else freed.
    void deallocate(std::unique_ptr<T> object)
    {
        if (!object) {
            return;
        }
        std::unique_lock lock(_mutex);
        if (_objects.size() < _capacity) {
            _objects.push_back(std::move(object));
            return;
        }
        lock.unlock();
        object.reset();
    }

    size_t size() const
    {
        std::lock_guard lock(_mutex);
        return _objects.size();
    }

private:
    // Guards the objects waiting for reuse.
    mutable std::mutex _mutex;
    const size_t _capacity;
    const Constructor _constructor;
    std::deque<std::unique_ptr<T>> _objects;
};

} // namespace orvik
