// The thread pool of one stage type, shared by the job chains of every stream. Worker threads
// run jobs; one dispatcher thread owns the stage list and its counters and decides, round robin,
// which stage's next job runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelmdedup-engine/module/module.h"
#include "zelmdedup-engine/parallel/exception_preserve.h"
#include "zelmdedup-engine/parallel/job_chain.h"

namespace DedupAgent::Parallel {

class Notify;

enum NotifyType : int { EV_QUEUE_AVAIL = 0, EV_JOB_COMING = 1, EV_JOB_DONE = 2, EV_JOB_FAILED = 3 };
std::string getEventName(NotifyType ev);

enum ThreadPoolMode : int { MODE_MULTI_THREAD = 0, MODE_PER_QUEUE_PER_THREAD = 1 };

enum ReportMsg : uint32_t { REPORT_NONE = 0, REPORT_MODULE_MEM_FULL = 1 };

struct StageStatus {
    bool hasJob = false;
    bool isWaitDetach = false;
    bool isWaitingEOFDone = false;
    int workingCount = 0;
    // Set by workers through the chain's queue_full_cb, cleared by the dispatcher.
    std::atomic<uint64_t> nextStageFull{0};
};

struct StageInfo {
    StageInfo(std::shared_ptr<JobChain> pchain, int id, StageHook shook)
        : pchain(std::move(pchain)), id(id), shook(std::move(shook))
    {}

    const std::shared_ptr<JobChain> pchain;
    const int id;
    StageStatus st;
    StageHook shook;
    ReportMsg oldWorkMsg = REPORT_NONE;
};

// The public calls may come from any thread: they are serialised and handed to the dispatcher.
class ThreadPool : public std::enable_shared_from_this<ThreadPool> {
public:
    struct StageIdx {
        std::shared_ptr<JobChain> pchain;
        int id;

        bool operator<(const StageIdx& other) const
        {
            return pchain.get() != other.pchain.get() ? pchain.get() < other.pchain.get() : id < other.id;
        }
    };

    struct EventData {
        NotifyType ev;
        StageIdx stageIdx;
        int nextStageId;
        ReportMsg workReport;
        ExceptionPtr pexception;
        uint64_t doneChunkBytes;
    };

    struct Statistic {
        std::string streamName;
        int jobCountInQueue = 0;
        bool isMemFull = false;
        int busyWorkerCounts = 0;
        int workingCount = 0;
        bool hasJob = false;
        uint64_t nextStageFull = 0;
        std::string moduleStatus;
    };

    enum WORKER_STATUS { STATE_IDLE = 0, STATE_WORKING = 1, STATE_BUSY = 2 };

    static constexpr size_t MAX_STAGES = 256;

    // `errn` receives the failures that belong to no chain. A pool whose `maxThreads` is above
    // `threads` keeps `threads` workers per attached stage (one in one-thread-per-queue mode), at
    // least `threads` and at most `maxThreads`: stages whose jobs wait on a peer more than they
    // compute get threads as streams come, and the extra threads leave, between jobs, as the streams go.
    ThreadPool(ModuleType moduleId, ThreadPoolMode mode, int threads, std::shared_ptr<Notify> errn, int maxThreads = 0);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool();

    // Returns once the dispatcher has registered the stage; a refused stage raises.
    void attachStage(const std::shared_ptr<JobChain>& pchain, int stageId, const StageHook& shook,
                     Notify& notifyJobPush);
    void detachStage(const std::shared_ptr<JobChain>& pchain, int stageId);
    void drainStoppedChain(const std::shared_ptr<JobChain>& pchain);
    void monitorJobPop(const std::shared_ptr<JobChain>& pchain, int stageId, int nextStageId, Notify& notifier);
    void stop();
    // Collected on the dispatcher thread; empty once the pool is stopped.
    std::list<Statistic> info();

    const std::string& name() const;
    ModuleType moduleType() const;
    std::vector<uint64_t> getRunningMilliSeconds() const;
    void startProfile();
    void stopProfile();
    void notifyErr(ExceptionPtr eptr);

private:
    struct impl;
    void attachStageCB(const std::shared_ptr<JobChain>& pchain, int stageId, const StageHook& shook, int writePipe);
    void detachStageCB(const std::shared_ptr<JobChain>& pchain, int stageId);
    void drainStoppedChainCB(const std::shared_ptr<JobChain>& pchain);
    void handleEventCB(EventData edata);
    bool updatePoolStatus(EventData& edata);
    void dispatch();
    WORKER_STATUS getWorkerStatus() const;
    void notifyErr(const std::shared_ptr<JobChain>& pchain, int stageId, ExceptionPtr eptr);
    void reportDispatcherError(const char* what, const std::string& chainName);
    static void job_wrap(ThreadPool& tpool, std::atomic<uint64_t>& nextStageFull, std::shared_ptr<JobChain> pchain,
                         int curStageId, std::unique_ptr<Job> pjob);

    std::unique_ptr<impl> _impl;
};

} // namespace DedupAgent::Parallel
