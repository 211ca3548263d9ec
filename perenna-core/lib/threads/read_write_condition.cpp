#include "orvik/threads/read_write_condition.h"

namespace orvik {

void ReadWriteCondition::getWriteLock()
{
    std::unique_lock lock(mutex_);
    ++waitingWriters_;
    cond_.wait(lock, [this] { return !isWriting_ && activeReaders_ == 0; });
    --waitingWriters_;
    isWriting_ = true;
}

void ReadWriteCondition::releaseWriteLock()
{
    {
        std::lock_guard lock(mutex_);
        isWriting_ = false;
    }
    cond_.notify_all();
}

void ReadWriteCondition::getReadLock()
{
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [this] { return !isWriting_ && waitingWriters_ == 0; });
    ++activeReaders_;
}

void ReadWriteCondition::releaseReadLock()
{
    std::unique_lock lock(mutex_);
    if (activeReaders_ == 0) {
        return;
    }
    --activeReaders_;
    if (activeReaders_ == 0 && waitingWriters_ != 0) {
        lock.unlock();
        cond_.notify_all();
    }
}

} // namespace orvik
