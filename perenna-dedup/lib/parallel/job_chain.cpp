#include "zelmdedup-engine/parallel/job_chain.h"

#include <algorithm>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "parallel/queue.h"
#include "zelmdedup-engine/parallel/notify.h"
#include "zelmdedup-engine/parallel/thread_pool.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Parallel {

using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;

void queue_full_cb(std::atomic<uint64_t>& bitNextStageFull, int nextStageId)
{
    const uint64_t bit = uint64_t{1} << nextStageId;
    const uint64_t mask = bitNextStageFull.fetch_or(bit) | bit;
    ORVIK_LOG_DEBUG("Next Queue full CB:  next[%d], queue full[%lu] \n", nextStageId, mask);
}

JobChain::Hook::Hook()
    : notifyQueueAvail(std::make_shared<Notify>()), notifyNoJob(std::make_shared<Notify>()),
      notifyDetach(std::make_shared<Notify>()), notifyErr(std::make_shared<Notify>())
{}

JobChain::JobChain(uint8_t streamID, const Hook& hook, PerformanceWriterPtr perfWriter)
    : _streamID(streamID), _perfWriter(std::move(perfWriter)), _hook(hook)
{}

JobChain::~JobChain() = default;

void JobChain::_checkStageId(int stageId) const
{
    if (stageId < 0 || static_cast<size_t>(stageId) >= _stages.size()) {
        ORVIK_THROW(InvalidArgument, "bad parameter: [%d], lower[%d], upper[%d]", stageId, -1,
                    static_cast<int>(_stages.size()));
    }
}

int JobChain::then(std::unique_ptr<Module>&& module, std::shared_ptr<ThreadPool> tpool, size_t queueLen)
{
    return then(static_cast<int>(_stages.size()) - 1, std::move(module), std::move(tpool), queueLen);
}

int JobChain::then(int preStageId, std::unique_ptr<Module>&& module, std::shared_ptr<ThreadPool> tpool, size_t queueLen)
{
    if (!tpool) {
        ORVIK_THROW(InvalidArgument, "bad parameter");
    }
    if (queueLen == 0) {
        ORVIK_THROW(InvalidArgument, "bad parameter: [%d], min:[%d]", 0, 1);
    }
    if (_stages.size() >= MAX_STAGE_ID) {
        ORVIK_THROW(InvalidArgument, "bad parameter: [%d], lower[%d], upper[%d]", static_cast<int>(_stages.size()), -1,
                    MAX_STAGE_ID);
    }
    const int stageId = static_cast<int>(_stages.size());
    auto stage = std::make_unique<Stage>();
    stage->module = std::move(module);
    stage->tpool = tpool;
    stage->pqueue = std::make_unique<Queue>(
        queueLen, [this, stageId](uint64_t jobCounts) { updatePerformanceWaitingJob(stageId, jobCounts); });
    _stages.push_back(std::move(stage));
    setNotifier(preStageId, stageId, tpool);
    return stageId;
}

void JobChain::setNotifier(int preStageId, int stageId, const std::shared_ptr<ThreadPool>& tpool)
{
    _checkStageId(stageId);
    auto notifyJobPush = std::make_shared<Notify>();
    auto notifyJobPop = stageId == 0 ? _hook.notifyQueueAvail : std::make_shared<Notify>();
    _stages[static_cast<size_t>(stageId)]->pqueue->init(notifyJobPop, notifyJobPush);

    StageHook shook{std::make_shared<Notify>(), std::make_shared<Notify>()};
    const notify_param_int_cb detached = _hook.notifyDetach->getIntFunc();
    shook.notifyDetach->init(_hook.notifyDetach->getIO(), [detached, stageId] { detached(stageId); });
    shook.notifyErr->initExcept(_hook.notifyErr->getIO(), _hook.notifyErr->getExceptFunc());

    tpool->attachStage(shared_from_this(), stageId, shook, *notifyJobPush);
    if (stageId > 0) {
        _checkStageId(preStageId);
        _stageMap[preStageId].push_back(stageId);
        _stages[static_cast<size_t>(preStageId)]->tpool->monitorJobPop(shared_from_this(), preStageId, stageId,
                                                                       *notifyJobPop);
    }
}

void JobChain::enqueue(std::unique_ptr<Job>&& job, bool& isFull)
{
    if (_stages.empty()) {
        ORVIK_THROW(InvalidArgument, "bad parameter: [%zd]", static_cast<ssize_t>(_stages.size()));
    }
    if (!job) {
        ORVIK_THROW(InvalidArgument, "bad parameter");
    }
    if (_isInFlushMode || _isFinish) {
        ORVIK_THROW(DedupException, "illegal to enqueue job into flush/finished chain: flush[%d], finish[%d]",
                    _isInFlushMode ? 1 : 0, _isFinish ? 1 : 0);
    }
    pushJobToQueue(0, job, isFull, [] {});
}

void JobChain::pushJobToQueue(int stageId, std::unique_ptr<Job>& job, bool& isFull,
                              const boost::function<void()>& fullCB)
{
    const int32_t count = ++_refCount;
    ORVIK_LOG_DEBUG("[%u] enqueue into [%s] ref_count[%d]", static_cast<unsigned>(_streamID.load()),
                    strModuleType(_type(stageId)).c_str(), count);
    _stages[static_cast<size_t>(stageId)]->pqueue->push(std::move(job), isFull, fullCB);
}

int JobChain::_findOnlyNextStage(int curStageId) const
{
    const auto it = _stageMap.find(curStageId);
    if (it == _stageMap.end()) {
        ORVIK_THROW(DedupException, "failed to search next stage: stage[%d]", curStageId);
    }
    if (it->second.size() != 1) {
        ORVIK_THROW(DedupException, "no next stage: stage[%d], size[%zd]", curStageId,
                    static_cast<ssize_t>(it->second.size()));
    }
    return it->second.front();
}

void JobChain::_checkNextStage(int curStageId, int nextStageId) const
{
    const auto it = _stageMap.find(curStageId);
    bool failed = false;
    if (it == _stageMap.end()) {
        ORVIK_LOG_ERROR("failed to search next stage: stage[%d]", curStageId);
        failed = true;
    } else if (it->second.empty()) {
        ORVIK_LOG_ERROR("no next stage: stage[%d]", curStageId);
        failed = true;
    }
    if (failed || std::find(it->second.begin(), it->second.end(), nextStageId) == it->second.end()) {
        ORVIK_THROW(DedupException, "failed to check next stage: stage[%d], next_stage[%d], name[%u]", curStageId,
                    nextStageId, static_cast<unsigned>(_streamID.load()));
    }
}

void JobChain::pushJob(int curStageId, std::unique_ptr<Job>& job, int nextStageId, std::atomic<uint64_t>& nextStageFull,
                       bool& isPushJob)
{
    _checkStageId(curStageId);
    if (!job) {
        ORVIK_THROW(InvalidArgument, "bad parameter");
    }
    if (static_cast<size_t>(curStageId) == _stages.size() - 1) {
        return;
    }
    int next = nextStageId;
    if (nextStageId < 0) {
        next = _findOnlyNextStage(curStageId);
    } else if (static_cast<size_t>(nextStageId) >= _stages.size()) {
        ORVIK_THROW(InvalidArgument, "bad parameter: [%d], lower[%d], upper[%d]", nextStageId, -1,
                    static_cast<int>(_stages.size()));
    } else {
        _checkNextStage(curStageId, nextStageId);
    }
    isPushJob = true;
    bool isFull = false;
    pushJobToQueue(next, job, isFull, [&nextStageFull, next] { queue_full_cb(nextStageFull, next); });
}

std::pair<std::unique_ptr<Job>, int> JobChain::popJob(int stageId)
{
    _checkStageId(stageId);
    return _stages[static_cast<size_t>(stageId)]->pqueue->pop();
}

uint64_t JobChain::execModule(int stageId, std::unique_ptr<Job>&& job, const Module::funcPushJob& emit,
                              Module::Report& report)
{
    _checkStageId(stageId);
    if (_isStopExecute.load()) {
        ORVIK_LOG_INFO("job chain is stopped, skip execute: module[%s]", strModuleType(_type(stageId)).c_str());
        return 0;
    }
    return _stages[static_cast<size_t>(stageId)]->module->run(std::move(job), emit, report);
}

bool JobChain::doneJob(int stageId, uint64_t doneChunkBytes)
{
    // The owner may release the stages once the last job is done: nothing here reads them after.
    ++_finishingJobs;
    const std::unique_ptr<std::atomic<int32_t>, void (*)(std::atomic<int32_t>*)> finishing(
        &_finishingJobs, [](std::atomic<int32_t>* count) { --*count; });
    const ModuleType type = _type(stageId);
    if (_perfWriter) {
        _perfWriter->updateDoneChunks(type, doneChunkBytes);
    }
    const int32_t count = --_refCount;
    if (count < 0) {
        ORVIK_THROW(DedupException, "ref count should not < 0 [%d]", count);
    }
    ORVIK_LOG_DEBUG("[%u] [%s] doneJob --> refCount: [%d]", static_cast<unsigned>(_streamID.load()),
                    strModuleType(type).c_str(), count);
    if (count != 0) {
        return false;
    }
    ORVIK_LOG_DEBUG("[%u] send notify:  no job in job chain is done, job chain[%p]",
                    static_cast<unsigned>(_streamID.load()), static_cast<void*>(this));
    _hook.notifyNoJob->send();
    return true;
}

void JobChain::setQueueFull(int stageId, bool isFull)
{
    _checkStageId(stageId);
    Queue* queue = _stages[static_cast<size_t>(stageId)]->pqueue.get();
    if (queue == nullptr) {
        ORVIK_THROW(InvalidArgument, "bad parameter");
    }
    ORVIK_LOG_DEBUG("Current Queue Pseudo %s:  cur_stage[%d] \n", isFull ? "full" : "available", stageId);
    queue->setModuleMemFull(isFull);
}

void JobChain::beginIdle(int stageId)
{
    if (_perfWriter) {
        _perfWriter->beginIdle(_type(stageId));
    }
}

void JobChain::endIdle(int stageId)
{
    if (_perfWriter) {
        _perfWriter->endIdle(_type(stageId));
    }
}

void JobChain::updatePerformanceWaitingJob(int stageId, uint64_t jobCounts)
{
    if (_perfWriter) {
        _perfWriter->updateJobCounts(_type(stageId), jobCounts);
    }
}

std::pair<bool, bool> JobChain::flush()
{
    std::unique_lock lock(_flushLock, std::try_to_lock);
    if (!lock.owns_lock()) {
        ORVIK_THROW(DedupException, "flush can only be called by 1 thread");
    }
    const unsigned streamId = _streamID.load();
    ORVIK_LOG_DEBUG("[%u]job_chain: do flush", streamId);
    if (_refCount.load() != 0) {
        ORVIK_THROW(DedupException, "can not flush job chain: [%d]", _refCount.load());
    }
    if (!_isInFlushMode) {
        _isInFlushMode = true;
        if (!_flushOrder.empty()) {
            ORVIK_THROW(DedupException, "flush list should be empty: [%zd]", static_cast<ssize_t>(_flushOrder.size()));
        }
        // Breadth-first from stage 0; a stage reachable twice is listed twice.
        std::queue<int> work;
        _flushOrder.push(0);
        work.push(0);
        while (!work.empty()) {
            const int id = work.front();
            work.pop();
            const auto it = _stageMap.find(id);
            if (it != _stageMap.end()) {
                for (int next : it->second) {
                    _flushOrder.push(next);
                    work.push(next);
                }
            }
        }
    } else if (_flushOrder.empty()) {
        _isInFlushMode = false;
        return {false, false};
    }
    bool isEnqueue = false;
    std::atomic<uint64_t> discardedMask{0};
    while (true) {
        if (_flushOrder.empty()) {
            _isInFlushMode = false;
            break;
        }
        const int id = _flushOrder.front();
        _flushOrder.pop();
        _stages[static_cast<size_t>(id)]->module->flush(
            [this, id, &discardedMask, &isEnqueue](std::unique_ptr<Job>& job, int nextStageId) {
                pushJob(id, job, nextStageId, discardedMask, isEnqueue);
            });
        ORVIK_LOG_DEBUG("[%u] after flush module [%s], isEnqueue [%d]", streamId, strModuleType(_type(id)).c_str(),
                        isEnqueue ? 1 : 0);
        if (isEnqueue) {
            if (_flushOrder.empty()) {
                _isInFlushMode = false;
            }
            break;
        }
    }
    const bool isContinue = !_flushOrder.empty();
    ORVIK_LOG_DEBUG("[%u]job_chain flush stopped: isEnqueue [%d], isContinue [%d], isInFlushMode[%d]", streamId,
                    isEnqueue ? 1 : 0, isContinue ? 1 : 0, _isInFlushMode ? 1 : 0);
    return {isContinue, isEnqueue};
}

bool JobChain::hasJob() const
{
    const int32_t count = _refCount.load();
    if (count < 0) {
        ORVIK_THROW(DedupException, "impossible situation: [%d]", count);
    }
    return count != 0;
}

void JobChain::finish()
{
    ORVIK_LOG_DEBUG("job_chain is finish");
    _isFinish = true;
}

void JobChain::stopExecute()
{
    ORVIK_LOG_INFO("Stop execute job chain [%u]", static_cast<unsigned>(_streamID.load()));
    _isStopExecute.store(true, std::memory_order_seq_cst);
}

void JobChain::detach()
{
    ORVIK_LOG_DEBUG("detach job chain [%u]", static_cast<unsigned>(_streamID.load()));
    for (size_t i = 0; i < _stages.size(); ++i) {
        _stages[i]->tpool->detachStage(shared_from_this(), static_cast<int>(i));
    }
}

bool JobChain::isIdle() const
{
    return _refCount.load() == 0 && _finishingJobs.load() == 0;
}

void JobChain::release()
{
    _stages.clear();
}

void JobChain::prepareResume(uint8_t streamId)
{
    for (auto& stage : _stages) {
        stage->module->prepareResume();
    }
    _streamID = streamId;
}

std::string JobChain::getName() const
{
    return std::to_string(static_cast<unsigned>(_streamID.load()));
}

JobChain::Statistic JobChain::info(int stageId) const
{
    _checkStageId(stageId);
    const Stage& stage = *_stages[static_cast<size_t>(stageId)];
    const auto [jobCounts, isMemFull] = stage.pqueue->info();
    return {jobCounts, isMemFull, getName(), stage.module->info()};
}

Module& JobChain::module(int stageId) const
{
    _checkStageId(stageId);
    return *_stages[static_cast<size_t>(stageId)]->module;
}

} // namespace DedupAgent::Parallel
