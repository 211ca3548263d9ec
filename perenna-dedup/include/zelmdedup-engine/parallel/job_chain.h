// The pipeline of one stream: an ordered list of stages, each a module with its input queue,
// served by the shared thread pool of its stage type.
#pragma once

#include <atomic>
#include <boost/function.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "zelmdedup-engine/module/module.h"
#include "zelmdedup-engine/parallel/performance_records.h"

namespace DedupAgent::Parallel {

class Notify;
class Queue;
class ThreadPool;

constexpr int MAX_STAGE_ID = 64;

using StageMap = std::map<int, std::list<int>>;

struct Stage {
    std::unique_ptr<Module> module;
    std::unique_ptr<Queue> pqueue;
    std::shared_ptr<ThreadPool> tpool;
};

// The chain's notifications that a pool sends for one stage.
struct StageHook {
    std::shared_ptr<Notify> notifyDetach;
    std::shared_ptr<Notify> notifyErr;
};

// Sets the bit of a next stage whose queue a push left full.
void queue_full_cb(std::atomic<uint64_t>& bitNextStageFull, int nextStageId);

class JobChain : public std::enable_shared_from_this<JobChain> {
public:
    // Initialised by the owner on its own event loop before the chain is built.
    struct Hook {
        Hook();
        std::shared_ptr<Notify> notifyQueueAvail;
        std::shared_ptr<Notify> notifyNoJob;
        std::shared_ptr<Notify> notifyDetach;
        std::shared_ptr<Notify> notifyErr;
    };

    struct Statistic {
        size_t jobCounts = 0;
        bool isMemFull = false;
        std::string name;
        std::string moduleStatus;
    };

    JobChain(uint8_t streamID, const Hook& hook, PerformanceWriterPtr perfWriter);
    JobChain(const JobChain&) = delete;
    JobChain& operator=(const JobChain&) = delete;
    ~JobChain();

    // Owner's thread.
    int then(std::unique_ptr<Module>&& module, std::shared_ptr<ThreadPool> tpool, size_t queueLen);
    int then(int preStageId, std::unique_ptr<Module>&& module, std::shared_ptr<ThreadPool> tpool, size_t queueLen);
    void enqueue(std::unique_ptr<Job>&& job, bool& isFull);
    // (isContinue, isEnqueue): call again after the no-job notification while either is set.
    std::pair<bool, bool> flush();
    bool hasJob() const;
    // No job in the chain and no pool thread still finishing one: the stages may be released.
    bool isIdle() const;
    void finish();
    bool isFinish() const { return _isFinish; }
    void stopExecute();
    bool isStopExecute() const { return _isStopExecute.load(); }
    void detach();
    void release();
    void prepareResume(uint8_t streamId);
    std::string getName() const;
    Statistic info(int stageId) const;
    Module& module(int stageId) const;
    size_t stageCount() const { return _stages.size(); }

    // Pools and the modules' emit function.
    std::pair<std::unique_ptr<Job>, int> popJob(int stageId);
    uint64_t execModule(int stageId, std::unique_ptr<Job>&& job, const Module::funcPushJob& emit,
                        Module::Report& report);
    bool doneJob(int stageId, uint64_t doneChunkBytes);
    void setQueueFull(int stageId, bool isFull);
    void beginIdle(int stageId);
    void endIdle(int stageId);
    void updatePerformanceWaitingJob(int stageId, uint64_t jobCounts);
    void pushJob(int curStageId, std::unique_ptr<Job>& job, int nextStageId, std::atomic<uint64_t>& nextStageFull,
                 bool& isPushJob);
    void pushJobToQueue(int stageId, std::unique_ptr<Job>& job, bool& isFull, const boost::function<void()>& fullCB);
    void setNotifier(int preStageId, int stageId, const std::shared_ptr<ThreadPool>& tpool);

private:
    void _checkStageId(int stageId) const;
    int _findOnlyNextStage(int curStageId) const;
    void _checkNextStage(int curStageId, int nextStageId) const;
    ModuleType _type(int stageId) const { return _stages[static_cast<size_t>(stageId)]->module->moduleId(); }

    std::vector<std::unique_ptr<Stage>> _stages;
    StageMap _stageMap;
    std::atomic<uint8_t> _streamID;
    PerformanceWriterPtr _perfWriter;
    Hook _hook;
    std::atomic<int32_t> _refCount{0};
    std::atomic<int32_t> _finishingJobs{0};
    std::atomic<bool> _isStopExecute{false};
    bool _isFinish = false;
    bool _isInFlushMode = false;
    std::queue<int> _flushOrder;
    // Guards the flush mode and the order of flushes.
    std::mutex _flushLock;
};

} // namespace DedupAgent::Parallel
