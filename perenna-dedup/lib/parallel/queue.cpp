/*
 * Holds the jobs waiting for one stage and turns changes of its fill into wake-ups. push sends the
 * arrival notification when the queue was empty, pop sends the room notification when the fill
 * drops below the limit, and setModuleMemFull holds the latter back while the mark is set. init
 * must come before the first push, since sending without a notification throws. In push and pop
 * the notification is copied under the lock and sent after its release.
 */
#include "parallel/queue.h"

#include <deque>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/threads/annotated_mutex.h"
#include "zelmdedup-engine/parallel/notify.h"

namespace DedupAgent::Parallel {

struct Queue::impl {
    // Set before the queue is shared, then only read: the room of maxLen whole jobs, in job shares.
    uint64_t room = 0;
    // Guards the notifications, the waiting jobs and the memory-full mark, and serialises the
    // job-count callback with the changes it reports.
    mutable orvik::threads::Mutex lk;
    std::shared_ptr<Notify> popNotify ORVIK_GUARDED_BY(lk);
    std::shared_ptr<Notify> pushNotify ORVIK_GUARDED_BY(lk);
    // Each job with the share it took when pushed.
    std::deque<std::pair<std::unique_ptr<Job>, uint32_t>> queue ORVIK_GUARDED_BY(lk);
    // Sum of the shares of the waiting jobs; it may go beyond room, because push accepts jobs when
    // full.
    uint64_t taken ORVIK_GUARDED_BY(lk) = 0;
    bool isModuleMemFull ORVIK_GUARDED_BY(lk) = false;
    FuncUpdatePerfJobCount updatePerfJobCount;
};

Queue::Queue(size_t maxLen, FuncUpdatePerfJobCount updatePerfJobCount)
{
    if (maxLen == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter: [%d], min:[%d]", static_cast<int>(maxLen), 1);
    }
    _impl = std::make_unique<impl>();
    _impl->room = static_cast<uint64_t>(maxLen) * Job::WholeQueueShare;
    _impl->updatePerfJobCount = std::move(updatePerfJobCount);
}

Queue::~Queue() = default;

void Queue::init(std::shared_ptr<Notify> popNotify, std::shared_ptr<Notify> pushNotify)
{
    const orvik::threads::MutexLock guard(_impl->lk);
    _impl->popNotify = std::move(popNotify);
    _impl->pushNotify = std::move(pushNotify);
}

void Queue::push(std::unique_ptr<Job>&& job, bool& isFull, const boost::function<void()>& fullCB)
{
    if (!job) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
    }
    bool wasEmpty = false;
    std::shared_ptr<Notify> pushNotify;
    {
        const orvik::threads::MutexLock guard(_impl->lk);
        wasEmpty = _impl->queue.empty();
        // Read before the job is moved away and stored with it, so that pop gives back exactly
        // what was taken.
        const uint32_t share = job->queueShare();
        _impl->queue.emplace_back(std::move(job), share);
        _impl->taken += share;
        _impl->updatePerfJobCount(_impl->queue.size());
        isFull = _impl->taken >= _impl->room || _impl->isModuleMemFull;
        // Still under the lock, so no pop can make room between finding the queue full and telling
        // the caller.
        if (isFull && !fullCB.empty()) {
            fullCB();
        }
        pushNotify = _impl->pushNotify;
    }
    if (wasEmpty) {
        if (!pushNotify) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "Notify is not init!");
        }
        pushNotify->send();
    }
}

std::pair<std::unique_ptr<Job>, int> Queue::pop()
{
    std::unique_ptr<Job> job;
    int left = 0;
    bool makesRoom = false;
    std::shared_ptr<Notify> popNotify;
    {
        const orvik::threads::MutexLock guard(_impl->lk);
        if (_impl->queue.empty()) {
            return {nullptr, 0};
        }
        const uint32_t share = _impl->queue.front().second;
        // True just when this pop crosses the limit. With room 100 and shares of 30, going from
        // 120 to 90 notifies, while 150 to 120 and 90 to 60 do not.
        makesRoom = !_impl->isModuleMemFull && _impl->taken >= _impl->room && _impl->taken - share < _impl->room;
        job = std::move(_impl->queue.front().first);
        _impl->queue.pop_front();
        _impl->taken -= share;
        left = static_cast<int>(_impl->queue.size());
        _impl->updatePerfJobCount(_impl->queue.size());
        popNotify = _impl->popNotify;
    }
    if (makesRoom) {
        if (!popNotify) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "Notify is not init!");
        }
        popNotify->send();
    }
    return {std::move(job), left};
}

void Queue::setModuleMemFull(bool isMemFull)
{
    const orvik::threads::MutexLock guard(_impl->lk);
    if (_impl->isModuleMemFull && !isMemFull) {
        // Room that appeared while the mark was set was not announced by pop, so it is announced
        // here; if the queue is still full, a later pop does it.
        if (_impl->taken < _impl->room) {
            if (!_impl->popNotify) {
                ORVIK_THROW(orvik::exception::InvalidArgument, "Notify is not init!");
            }
            _impl->popNotify->send();
            ORVIK_LOG_DEBUG("Queue pseudo available: send notify");
        }
        _impl->isModuleMemFull = false;
        return;
    }
    _impl->isModuleMemFull = isMemFull;
}

std::pair<size_t, bool> Queue::info() const
{
    const orvik::threads::MutexLock guard(_impl->lk);
    return {_impl->queue.size(), _impl->isModuleMemFull};
}

} // namespace DedupAgent::Parallel
