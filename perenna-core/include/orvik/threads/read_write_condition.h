// A reader/writer gate that prefers writers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvik {

// A reader/writer gate that prefers writers: once a writer waits, no new reader gets in. It counts
// holders, not threads: a holder of the read side must not ask for either side again.
class ReadWriteCondition {
public:
    ReadWriteCondition() = default;
    ReadWriteCondition(const ReadWriteCondition&) = delete;
    ReadWriteCondition& operator=(const ReadWriteCondition&) = delete;

    void getWriteLock();
    void releaseWriteLock();
    void getReadLock();
    // Does nothing when no reader holds the read side.
    void releaseReadLock();

private:
    // Guards the holders' counts; the condition variable waits on it.
    std::mutex mutex_;
    std::condition_variable cond_;
    uint32_t activeReaders_ = 0;
    uint32_t waitingWriters_ = 0;
    bool isWriting_ = false;
};

// Holds the read side for its lifetime.
class ReadConditionGuard {
public:
    explicit ReadConditionGuard(ReadWriteCondition& rwc) : rwc_(rwc) { rwc_.getReadLock(); }
    ReadConditionGuard(const ReadConditionGuard&) = delete;
    ReadConditionGuard& operator=(const ReadConditionGuard&) = delete;
    ~ReadConditionGuard() { rwc_.releaseReadLock(); }

private:
    ReadWriteCondition& rwc_;
};

} // namespace orvik
