#include "zelmdedup-engine/parallel/queue.h"

#include <deque>
#include <mutex>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-engine/parallel/notify.h"

namespace DedupAgent::Parallel {

struct Queue::impl {
    size_t maxLen;
    std::shared_ptr<Notify> popNotify;
    std::shared_ptr<Notify> pushNotify;
    std::deque<std::unique_ptr<Job>> queue;
    mutable std::mutex lk;
    bool isModuleMemFull = false;
    FuncUpdatePerfJobCount updatePerfJobCount;
};

Queue::Queue(size_t maxLen, FuncUpdatePerfJobCount updatePerfJobCount)
{
    if (maxLen == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter: [%d], min:[%d]", static_cast<int>(maxLen), 1);
    }
    _impl = std::make_unique<impl>();
    _impl->maxLen = maxLen;
    _impl->updatePerfJobCount = std::move(updatePerfJobCount);
}

Queue::~Queue() = default;

void Queue::init(std::shared_ptr<Notify> popNotify, std::shared_ptr<Notify> pushNotify)
{
    std::lock_guard guard(_impl->lk);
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
        std::lock_guard guard(_impl->lk);
        wasEmpty = _impl->queue.empty();
        _impl->queue.push_back(std::move(job));
        const size_t waiting = _impl->queue.size();
        _impl->updatePerfJobCount(waiting);
        isFull = waiting >= _impl->maxLen || _impl->isModuleMemFull;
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
        std::lock_guard guard(_impl->lk);
        if (_impl->queue.empty()) {
            return {nullptr, 0};
        }
        makesRoom = !_impl->isModuleMemFull && _impl->queue.size() == _impl->maxLen;
        job = std::move(_impl->queue.front());
        _impl->queue.pop_front();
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
    std::lock_guard guard(_impl->lk);
    if (_impl->isModuleMemFull && !isMemFull) {
        if (_impl->queue.size() < _impl->maxLen) {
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
    std::lock_guard guard(_impl->lk);
    return {_impl->queue.size(), _impl->isModuleMemFull};
}

} // namespace DedupAgent::Parallel
