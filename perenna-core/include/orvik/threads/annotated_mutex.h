// A mutex and its scoped locks that clang's thread-safety analysis (-Wthread-safety) understands:
// members marked ORVIK_GUARDED_BY(m) may only be touched with m held, functions marked
// ORVIK_REQUIRES(m) only be called with it held. Other compilers see plain std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ORVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVIK_THREAD_ANNOTATION(x)
#endif

#define ORVIK_CAPABILITY(x) ORVIK_THREAD_ANNOTATION(capability(x))
#define ORVIK_SCOPED_CAPABILITY ORVIK_THREAD_ANNOTATION(scoped_lockable)
#define ORVIK_GUARDED_BY(x) ORVIK_THREAD_ANNOTATION(guarded_by(x))
#define ORVIK_PT_GUARDED_BY(x) ORVIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ORVIK_REQUIRES(...) ORVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ORVIK_EXCLUDES(...) ORVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ORVIK_ACQUIRE(...) ORVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ORVIK_RELEASE(...) ORVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ORVIK_TRY_ACQUIRE(...) ORVIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

namespace orvik::threads {

// A std::mutex that the analysis tracks. Safe to share between threads, like the one it wraps.
class ORVIK_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ORVIK_ACQUIRE() { _mutex.lock(); }
    void unlock() ORVIK_RELEASE() { _mutex.unlock(); }
    bool try_lock() ORVIK_TRY_ACQUIRE(true) { return _mutex.try_lock(); }

private:
    friend class WaitableMutexLock;

    // The mutex the analysis tracks as this object.
    std::mutex _mutex;
};

// Holds a Mutex for its own lifetime; one thread uses it.
class ORVIK_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ORVIK_ACQUIRE(mutex) : _mutex(mutex) { _mutex.lock(); }
    ~MutexLock() ORVIK_RELEASE() { _mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& _mutex;
};

// Holds a Mutex for its own lifetime, like MutexLock, and lends it to std::condition_variable waits
// through native(). A wait lets the mutex go and takes it back before it returns, so the analysis may
// treat it as held throughout; a predicate that reads guarded members says ORVIK_REQUIRES(m) itself.
// One thread uses it.
class ORVIK_SCOPED_CAPABILITY WaitableMutexLock {
public:
    explicit WaitableMutexLock(Mutex& mutex) ORVIK_ACQUIRE(mutex) : _lock(mutex._mutex) {}
    ~WaitableMutexLock() ORVIK_RELEASE() {}
    WaitableMutexLock(const WaitableMutexLock&) = delete;
    WaitableMutexLock& operator=(const WaitableMutexLock&) = delete;

    // Only for the waits of a condition variable; the lock is held again whenever they return.
    std::unique_lock<std::mutex>& native() { return _lock; }

private:
    std::unique_lock<std::mutex> _lock;
};

} // namespace orvik::threads
