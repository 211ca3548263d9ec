/*
 * Runs the jobs of attached stages on worker threads, with one dispatcher thread deciding which
 * job goes next. Attach, detach, job arrival, room in a following queue and job results reach the
 * dispatcher as posted handlers, so the stage map and the counters need no lock of their own. An
 * event first updates the stage's status, then dispatch visits the stages in turn and posts jobs
 * to the workers; job_wrap runs one and posts its result back, which starts the next round. The
 * destructor lets both loops run out, whereas stop ends them without running what is queued.
 */
#include "zelmdedup-engine/parallel/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <bitset>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <list>
#include <optional>
#include <system_error>
#include <thread>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/pipe.h"
#include "orvik/threads/annotated_mutex.h"
#include "orvik/utility"
#include "parallel/thread_pool_profiler.h"
#include "zelmdedup-engine/parallel/notify.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Parallel {

using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
using StageList = std::map<ThreadPool::StageIdx, StageInfo>;

StageInfo& search_stage(StageList& stages, const ThreadPool::StageIdx& idx)
{
    const auto it = stages.find(idx);
    if (it == stages.end()) {
        ORVIK_THROW(DedupException, "not found stage of [%s], [%d]", idx.pchain ? idx.pchain->getName().c_str() : "",
                    idx.id);
    }
    return it->second;
}

// How long a pool's thread keeps looking for the next handler before it sleeps. Jobs pass from stage to stage
// as handlers, each posted by another thread; one that comes while its thread sleeps waits for the thread to be
// woken, which on an idle core costs more than a small job's work.
constexpr auto kLookBeforeSleep = std::chrono::microseconds(50);

// Runs one handler, as run_one does, looking for it a little while before sleeping; yielding meanwhile leaves the
// core to anything else that is ready to run.
size_t runOneSoon(boost::asio::io_context& io)
{
    // poll_one returns 0 both when nothing is ready and when the loop has ended; stopped tells the
    // two apart, so an ended loop returns 0 at once and its thread leaves.
    if (const size_t ran = io.poll_one(); ran > 0 || io.stopped()) {
        return ran;
    }
    const auto until = std::chrono::steady_clock::now() + kLookBeforeSleep;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        if (const size_t ran = io.poll_one(); ran > 0 || io.stopped()) {
            return ran;
        }
    }
    return io.run_one();
}

void block_stop(boost::asio::io_context& io)
{
    io.stop();
    while (!io.stopped()) {
        orvik::msleep(10);
    }
}

// Closes a descriptor once, when the owner has not closed it already.
class PipeEnd {
public:
    explicit PipeEnd(int fd) : _fd(fd) {}
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
    ~PipeEnd()
    {
        if (_fd >= 0) {
            orvik::os::pipe::close(_fd);
        }
    }
    int get() const { return _fd; }
    int release() { return std::exchange(_fd, -1); }

private:
    int _fd;
};

} // namespace

struct ThreadPool::impl {
    // The thread count is not checked yet when these members are built, so the profiler size is
    // held at 0 or more; the pool's constructor rejects bad counts before a thread starts.
    // this->maxThreads names the member, already raised to at least threads, and not the
    // parameter.
    impl(ModuleType moduleId, ThreadPoolMode mode, int threads, int maxThreads, std::shared_ptr<Notify> errn)
        : moduleId(moduleId), name(strModuleType(moduleId)), mode(mode), minThreads(threads),
          maxThreads(std::max(threads, maxThreads)), maxDispatch(threads), errn(std::move(errn)),
          working(io_workers.get_executor()), dispatching(io_dispatcher.get_executor()),
          profiler(static_cast<size_t>(std::max(this->maxThreads, 0)))
    {}

    struct WorkerThread {
        std::thread thread;
        // Set by the thread as its last step, so that joining it does not wait on a job.
        std::atomic<bool> left{false};
    };

    // Runs jobs until the loop stops or ends, or until the thread takes one of the leaves asked.
    void runWorker(std::atomic<bool>& left)
    {
        // Linux allows 15 characters and a terminating zero; 14 leaves room for the dispatcher's
        // added mark, so both kinds share one base name.
        pthread_setname_np(pthread_self(), name.substr(0, 14).c_str());
        // A leave is looked for after a handler has run, so a thread finishes its job before it
        // goes.
        while (runOneSoon(io_workers) > 0 && !takeLeave()) {
        }
        profiler.leave();
        left = true;
    }

    bool takeLeave()
    {
        int asked = leaves.load();
        while (asked > 0) {
            // A failed exchange reloads asked, so two threads cannot take the same leave and the
            // count does not go below zero.
            if (leaves.compare_exchange_weak(asked, asked - 1)) {
                return true;
            }
        }
        return false;
    }

    void startWorker() ORVIK_REQUIRES(workersMutex)
    {
        // The entry comes first because the thread keeps a reference to its left flag; list nodes
        // do not move when others are added or removed. If the thread cannot start, the entry is
        // taken out again, so that no entry is left without a thread to join.
        WorkerThread& worker = workers.emplace_back();
        try {
            worker.thread = std::thread([this, &left = worker.left] { runWorker(left); });
        } catch (...) {
            workers.pop_back();
            throw;
        }
    }

    // On the dispatcher: the wanted thread count follows the attached stages.
    void resizeWorkers()
    {
        // A stage of a one-job-at-a-time pool uses one thread at most.
        const int perStage = mode == MODE_PER_QUEUE_PER_THREAD ? 1 : minThreads;
        // Example for a pool of 2 to 8 threads: five stages want 5 threads when each runs one job
        // at a time, and 10, cut to 8, otherwise. With no stage attached the count falls back to
        // 2.
        const int perStages = perStage * std::max(1, static_cast<int>(stages.size()));
        const int wanted = std::clamp(perStages, minThreads, maxThreads);
        if (wanted == maxDispatch) {
            return;
        }
        const orvik::threads::MutexLock guard(workersMutex);
        // The destructor has taken the list and is joining its threads; one started now would not
        // be joined.
        if (closing) {
            return;
        }
        // Threads that took a leave are joined here, at a later change of size; the flag shows
        // they are at their end, so the dispatcher is not held up by a job.
        workers.remove_if([](WorkerThread& worker) {
            if (!worker.left.load()) {
                return false;
            }
            worker.thread.join();
            return true;
        });
        for (; maxDispatch < wanted; ++maxDispatch) {
            // A leave nobody has taken yet is withdrawn instead, which keeps a thread that is
            // already running.
            if (takeLeave()) {
                continue;
            }
            try {
                startWorker();
            } catch (const std::system_error& e) {
                // The threads there are go on serving every stage.
                ORVIK_LOG_ERROR("Threadpool[%s] err [%s] \n", name.c_str(), e.what());
                // maxDispatch stays at the number reached, so a later attach or detach that wants
                // more tries again.
                return;
            }
        }
        // The limit on jobs drops at once, while the threads go as they finish, so for a time more
        // jobs may be out than maxDispatch.
        for (; maxDispatch > wanted; --maxDispatch) {
            // The empty job wakes a waiting thread, which then takes the leave.
            ++leaves;
            boost::asio::post(io_workers, [] {});
        }
    }

    // Serialises the callers' requests to the dispatcher (attach, detach, drain, monitor, stop,
    // info); what they change belongs to the dispatcher thread.
    orvik::threads::Mutex _mutex;
    const ModuleType moduleId;
    const std::string name;
    const ThreadPoolMode mode;
    const int minThreads;
    const int maxThreads;
    // Owned by the dispatcher: the jobs handed out at most, which is the thread count asked.
    int maxDispatch;
    // Asked of the worker threads and not yet taken.
    std::atomic<int> leaves{0};
    boost::asio::io_context io_workers;
    boost::asio::io_context io_dispatcher;
    // Notifications posting onto the dispatcher.
    Notify notifyJobResult;
    Notify requestAttachStage;
    Notify requestDetachStage;
    Notify requestDrainChain;
    std::shared_ptr<Notify> errn;
    std::optional<WorkGuard> working;
    std::optional<WorkGuard> dispatching;
    orvik::threads::Mutex workersMutex;
    std::list<WorkerThread> workers ORVIK_GUARDED_BY(workersMutex);
    bool closing ORVIK_GUARDED_BY(workersMutex) = false;
    std::thread dispatcher;
    StageList stages;
    int busyWorkerCounts = 0;
    // Position of the stage visited last, matched by nextStageIt; -1 means that the iterator must
    // not be used and the walk restarts from the first stage.
    int nextStageNum = -1;
    StageList::iterator nextStageIt;
    ThreadPoolProfiler profiler;
};

std::string getEventName(NotifyType ev)
{
    switch (ev) {
    case EV_QUEUE_AVAIL:
        return "QUEUE_AVAIL";
    case EV_JOB_COMING:
        return "JOB_COMING";
    case EV_JOB_DONE:
        return "JOB_DONE";
    case EV_JOB_FAILED:
        return "JOB_FAILED";
    }
    ORVIK_THROW(DedupException, "unknown event [%d]", static_cast<int>(ev));
}

ThreadPool::ThreadPool(ModuleType moduleId, ThreadPoolMode mode, int threads, std::shared_ptr<Notify> errn,
                       int maxThreads)
    : _impl(std::make_unique<impl>(moduleId, mode, threads, maxThreads, std::move(errn)))
{
    // Tested on the member, since the argument has been moved from. No thread is running yet, so
    // throwing here leaves nothing to join.
    if (threads <= 0 || !_impl->errn) {
        ORVIK_THROW(InvalidArgument, "Error: invalid thread counts [%d] or no error notificator", threads);
    }
    // Named after the stage, so tools and profiles show each stage's threads; "~" marks the dispatcher.
    const std::string threadName = _impl->name.substr(0, 14);
    {
        const orvik::threads::MutexLock guard(_impl->workersMutex);
        for (int i = 0; i < threads; ++i) {
            _impl->startWorker();
        }
    }
    _impl->notifyJobResult.init(&_impl->io_dispatcher);
    _impl->requestAttachStage.init(&_impl->io_dispatcher);
    _impl->requestDetachStage.init(&_impl->io_dispatcher);
    _impl->requestDrainChain.init(&_impl->io_dispatcher);
    // Must stay a single thread: its handlers change stages and counters without a lock.
    _impl->dispatcher = std::thread([this, threadName] {
        pthread_setname_np(pthread_self(), (threadName + "~").c_str());
        while (runOneSoon(_impl->io_dispatcher) > 0) {
        }
    });
}

ThreadPool::~ThreadPool()
{
    try {
        _impl->working.reset();
        _impl->dispatching.reset();
        // The loops run what is still queued and end; handlers refer to the pool without owning it.
        std::list<impl::WorkerThread> workers;
        {
            // Taken out under the lock but joined outside it: a resize running on the dispatcher
            // can then get the lock, see closing and return.
            const orvik::threads::MutexLock guard(_impl->workersMutex);
            _impl->closing = true;
            workers.swap(_impl->workers);
        }
        for (impl::WorkerThread& worker : workers) {
            worker.thread.join();
        }
        _impl->dispatcher.join();
        _impl->io_workers.stop();
        _impl->io_dispatcher.stop();
    } catch (const orvik::exception::Exception& e) {
        Logger::LogException(Logger::L_ERR, Logger::DEFAULT_COMPONENT, "[ERROR]", __FILE__, __LINE__,
                             static_cast<uint32_t>(::getpid()), static_cast<uint64_t>(::pthread_self()), e,
                             Logger::DEFAULT_FLAG, 0);
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("Threadpool[%s] err [%s] \n", _impl->name.c_str(), e.what());
    }
}

const std::string& ThreadPool::name() const
{
    return _impl->name;
}

ModuleType ThreadPool::moduleType() const
{
    return _impl->moduleId;
}

std::vector<uint64_t> ThreadPool::getRunningMilliSeconds() const
{
    return _impl->profiler.getRunningMilliSeconds();
}

void ThreadPool::startProfile()
{
    _impl->profiler.start();
}

void ThreadPool::stopProfile()
{
    _impl->profiler.stop();
}

void ThreadPool::notifyErr(ExceptionPtr eptr)
{
    _impl->errn->send(std::move(eptr));
}

void ThreadPool::notifyErr(const std::shared_ptr<JobChain>& pchain, int stageId, ExceptionPtr eptr)
{
    // Reads the stage map, so it belongs on the dispatcher thread; updatePoolStatus calls it there
    // for a failed job.
    search_stage(_impl->stages, {pchain, stageId}).shook.notifyErr->send(std::move(eptr));
}

// Waits until the dispatcher has added the stage, using a pipe as the reply channel: one byte
// means attached, an end of file means it failed. Calling it on the dispatcher thread would block
// forever, because the handler it waits for runs there. The lock is held meanwhile, so other
// requests queue up behind it.
void ThreadPool::attachStage(const std::shared_ptr<JobChain>& pchain, int stageId, const StageHook& shook,
                             Notify& notifyJobPush)
{
    const orvik::threads::MutexLock guard(_impl->_mutex);
    int fds[2];
    if (orvik::os::pipe::create(fds) != 0) {
        ORVIK_THROW(DedupException, "failed to pipe: chain[%s], id[%d], err[%m]",
                    pchain ? pchain->getName().c_str() : "", stageId);
    }
    PipeEnd readEnd(fds[0]);
    auto writeEnd = std::make_shared<PipeEnd>(fds[1]);
    notifyJobPush.init(&_impl->io_dispatcher, [this, pchain, stageId] {
        handleEventCB({EV_JOB_COMING, {pchain, stageId}, -1, REPORT_NONE, nullptr, 0});
    });
    _impl->requestAttachStage.send([this, pchain, stageId, shook, writeEnd] {
        attachStageCB(pchain, stageId, shook, writeEnd->get());
        // attachStageCB has closed the descriptor itself on success and on a DedupException;
        // closing the number again could hit a descriptor opened since by another thread.
        writeEnd->release();
    });
    char byte = 1;
    const int got = orvik::os::pipe::read(readEnd.get(), &byte, 1);
    if (got != 1) {
        ORVIK_THROW(DedupException, "failed to read from sock: [%d], pipeRead: [%d], error=[%m]", got, readEnd.get());
    }
    const int fd = readEnd.release();
    const int closed = orvik::os::pipe::close(fd);
    if (closed != 0) {
        ORVIK_THROW_ERRNO("failed to close pipe. ret: [%d], piperead=[%d]", closed, fd);
    }
}

// Runs on the dispatcher and takes over the write end as a plain descriptor, setting writePipe to
// -1 before closing it so that the error path leaves it alone.
void ThreadPool::attachStageCB(const std::shared_ptr<JobChain>& pchain, int stageId, const StageHook& shook,
                               int writePipe)
{
    ExceptionPtr failure;
    try {
        // dispatch keeps one bit for each stage in a bitset of MAX_STAGES, which is why more
        // stages are refused.
        if (_impl->stages.size() >= MAX_STAGES) {
            ORVIK_THROW(DedupException, "stage number can not exceed [%d]", static_cast<int>(MAX_STAGES));
        }
        // A stage that is already attached keeps its entry, status and hook, and the caller still
        // gets the byte.
        _impl->stages.try_emplace({pchain, stageId}, pchain, stageId, shook);
        // The new entry may sort before the one visited last, so position and iterator would no
        // longer agree.
        _impl->nextStageNum = -1;
        _impl->resizeWorkers();
        const char zero = 0;
        if (orvik::os::pipe::write(writePipe, &zero, 1) != 1) {
            ORVIK_THROW(DedupException, "failed to write pipe[%d], err=[%m]", writePipe);
        }
        const int written = std::exchange(writePipe, -1);
        if (orvik::os::pipe::close(written) != 0) {
            ORVIK_THROW(DedupException, "failed to close pipe[%d], err=[%m]", written);
        }
    } catch (const DedupException&) {
        // Closing the write end unwritten ends the attaching caller's wait with an error.
        if (writePipe >= 0) {
            orvik::os::pipe::close(writePipe);
        }
        failure = std::current_exception();
    }
    if (failure) {
        try {
            shook.notifyErr->send(std::move(failure));
        } catch (const std::exception& e) {
            ORVIK_LOG_ERROR("Threadpool[%s] err [%s] \n", _impl->name.c_str(), e.what());
        }
    }
}

// Returns without waiting; the notifyDetach hook tells when the dispatcher has come to it.
void ThreadPool::detachStage(const std::shared_ptr<JobChain>& pchain, int stageId)
{
    const orvik::threads::MutexLock guard(_impl->_mutex);
    _impl->requestDetachStage.send([this, pchain, stageId] { detachStageCB(pchain, stageId); });
}

void ThreadPool::detachStageCB(const std::shared_ptr<JobChain>& pchain, int stageId)
{
    ExceptionPtr failure;
    try {
        StageInfo& info = search_stage(_impl->stages, {pchain, stageId});
        if (!info.shook.notifyDetach) {
            ORVIK_THROW(DedupException, "There should be detach-callback before detach stage [%s, %d]",
                        pchain->getName().c_str(), stageId);
        }
        // The hook lives in the map entry, so it is used before erase destroys it.
        info.shook.notifyDetach->send();
        _impl->stages.erase({pchain, stageId});
        // The iterator may have pointed at the erased entry.
        _impl->nextStageNum = -1;
        _impl->resizeWorkers();
    } catch (const orvik::exception::Exception& e) {
        ORVIK_LOG_ERROR("failed to detach job chain[%s], err[%s] \n", pchain ? pchain->getName().c_str() : "",
                        e.what());
        failure = std::current_exception();
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("failed to detach job chain[%s], err[%s] \n", pchain ? pchain->getName().c_str() : "",
                        e.what());
        failure = ExceptionPreserve::unknownEptr(e);
    }
    if (failure) {
        notifyErr(std::move(failure));
    }
}

void ThreadPool::drainStoppedChain(const std::shared_ptr<JobChain>& pchain)
{
    const orvik::threads::MutexLock guard(_impl->_mutex);
    _impl->requestDrainChain.send([this, pchain] { drainStoppedChainCB(pchain); });
}

// dispatch ignores full next stages for a stopped chain, so one extra round hands out jobs that
// were held back by them. The round covers the whole pool; the search for the chain just makes
// sure that one of its stages is still attached.
void ThreadPool::drainStoppedChainCB(const std::shared_ptr<JobChain>& pchain)
{
    ExceptionPtr failure;
    try {
        for (const auto& [idx, info] : _impl->stages) {
            if (idx.pchain.get() == pchain.get()) {
                dispatch();
                return;
            }
        }
    } catch (const orvik::exception::Exception& e) {
        ORVIK_LOG_ERROR("failed to drain stopped job chain[%s], err[%s]", pchain ? pchain->getName().c_str() : "",
                        e.what());
        failure = std::current_exception();
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("failed to drain stopped job chain[%s], err[%s]", pchain ? pchain->getName().c_str() : "",
                        e.what());
        failure = ExceptionPreserve::unknownEptr(e);
    }
    if (failure) {
        notifyErr(std::move(failure));
    }
}

// Connects the room notification of a following queue to this pool, so that its dispatcher clears
// the full bit of nextStageId and looks again for work in stageId.
void ThreadPool::monitorJobPop(const std::shared_ptr<JobChain>& pchain, int stageId, int nextStageId, Notify& notifier)
{
    const orvik::threads::MutexLock guard(_impl->_mutex);
    // nextStageId later serves as a bit number in the 64-bit full mask, so a negative one must not
    // get through.
    for (int id : {stageId, nextStageId}) {
        if (id < 0 || id >= MAX_STAGE_ID) {
            ORVIK_THROW(InvalidArgument, "bad parameter: [%d], lower[%d], upper[%d]", id, -1, MAX_STAGE_ID);
        }
    }
    notifier.init(&_impl->io_dispatcher, [this, pchain, stageId, nextStageId] {
        handleEventCB({EV_QUEUE_AVAIL, {pchain, stageId}, nextStageId, REPORT_NONE, nullptr, 0});
    });
}

// Queued handlers are left unrun and the threads end after the handler they are in; the destructor
// still has to join them.
void ThreadPool::stop()
{
    const orvik::threads::MutexLock guard(_impl->_mutex);
    block_stop(_impl->io_workers);
    block_stop(_impl->io_dispatcher);
}

std::list<ThreadPool::Statistic> ThreadPool::info()
{
    // stop takes the same lock, so it cannot end the loop between the test and the wait for the
    // result; a stopped loop would not run the handler and the wait would not end. For a like
    // reason this must not be called on the dispatcher thread.
    const orvik::threads::MutexLock guard(_impl->_mutex);
    if (_impl->io_dispatcher.stopped()) {
        return {};
    }
    auto collected = std::make_shared<std::promise<std::list<Statistic>>>();
    auto result = collected->get_future();
    boost::asio::post(_impl->io_dispatcher, [this, collected] {
        try {
            std::list<Statistic> stats;
            for (const auto& [idx, info] : _impl->stages) {
                const JobChain::Statistic chainInfo = idx.pchain->info(idx.id);
                stats.push_back({chainInfo.name, static_cast<int>(chainInfo.jobCounts), chainInfo.isMemFull,
                                 _impl->busyWorkerCounts, info.st.workingCount, info.st.hasJob,
                                 info.st.nextStageFull.load(), chainInfo.moduleStatus});
            }
            collected->set_value(std::move(stats));
        } catch (...) {
            collected->set_exception(std::current_exception());
        }
    });
    return result.get();
}

void ThreadPool::handleEventCB(EventData edata)
{
    // An error leaves the dispatcher only once its handler let go of it, so that the receiving
    // thread holds the last reference.
    ExceptionPtr failure;
    try {
        // False means go on to dispatch. An error skips it, and the stages are looked at again
        // with the next event.
        if (!updatePoolStatus(edata)) {
            dispatch();
        }
    } catch (const orvik::exception::Exception& e) {
        Logger::LogException(Logger::L_ERR, Logger::DEFAULT_COMPONENT, "[ERROR]", __FILE__, __LINE__,
                             static_cast<uint32_t>(::getpid()), static_cast<uint64_t>(::pthread_self()), e,
                             Logger::DEFAULT_FLAG, 0);
        failure = std::current_exception();
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("Threadpool[%s] err [%s] \n", _impl->name.c_str(), e.what());
        failure = ExceptionPreserve::unknownEptr(e);
    }
    if (failure) {
        notifyErr(std::move(failure));
    }
}

bool ThreadPool::updatePoolStatus(EventData& edata)
{
    const std::string chainName = edata.stageIdx.pchain ? edata.stageIdx.pchain->getName() : "";
    switch (edata.ev) {
    case EV_QUEUE_AVAIL: {
        StageInfo& info = search_stage(_impl->stages, edata.stageIdx);
        // Atomic because workers hold a reference to the same mask. fetch_and returns the old
        // value, so the bit is cleared again for the log: with 6 in the mask and next stage 1,
        // both the stored and the logged value are 4.
        const uint64_t mask =
            info.st.nextStageFull.fetch_and(~(uint64_t{1} << edata.nextStageId)) & ~(uint64_t{1} << edata.nextStageId);
        ORVIK_LOG_DEBUG("[%s][%s] QUEUE_AVAIL:  next_stage_full[%lu]", chainName.c_str(), _impl->name.c_str(), mask);
        return false;
    }
    case EV_JOB_COMING: {
        StageInfo& info = search_stage(_impl->stages, edata.stageIdx);
        info.st.hasJob = true;
        ORVIK_LOG_DEBUG("[%s][%s] JOB_COMING:  next_stage_full[%lu]", chainName.c_str(), _impl->name.c_str(),
                        info.st.nextStageFull.load());
        return false;
    }
    case EV_JOB_DONE:
    case EV_JOB_FAILED: {
        if (_impl->busyWorkerCounts < 1) {
            ORVIK_THROW(DedupException, "unknown case: all works are busy but accept JOB_DONE event [%d]",
                        _impl->busyWorkerCounts);
        }
        StageInfo& info = search_stage(_impl->stages, edata.stageIdx);
        if (edata.ev == EV_JOB_FAILED) {
            notifyErr(info.pchain, info.id, std::move(edata.pexception));
        }
        --_impl->busyWorkerCounts;
        --info.st.workingCount;
        if (_impl->busyWorkerCounts < 0) {
            ORVIK_THROW(InvalidArgument, "bad parameter: [%d], min:[%d]", _impl->busyWorkerCounts, 0);
        }
        if (info.st.workingCount < 0) {
            ORVIK_THROW(InvalidArgument, "bad parameter: [%d], min:[%d]", info.st.workingCount, 0);
        }
        ORVIK_LOG_DEBUG("[%s][%s] JOB_DONE:  event[%d], return msg[0x%X], prev: [0x%X]", chainName.c_str(),
                        strModuleType(info.pchain->module(info.id).moduleId()).c_str(), static_cast<int>(edata.ev),
                        static_cast<unsigned>(edata.workReport), static_cast<unsigned>(info.oldWorkMsg));
        // The last job to report, which need not be the end-of-stream job itself, lifts the block
        // so that jobs after the end of stream may be handed out.
        if (info.st.isWaitingEOFDone && info.st.workingCount == 0) {
            info.st.isWaitingEOFDone = false;
        }
        const bool isFull = (edata.workReport & REPORT_MODULE_MEM_FULL) != 0;
        const bool wasFull = (info.oldWorkMsg & REPORT_MODULE_MEM_FULL) != 0;
        // The job is counted done before anything else can fail, so the chain's count stays right.
        info.pchain->doneJob(info.id, edata.doneChunkBytes);
        // The idle clock starts when nothing runs and nothing can be handed out at once: no
        // waiting job, or a full next stage.
        if (info.st.workingCount == 0 && (!info.st.hasJob || info.st.nextStageFull.load() != 0)) {
            info.pchain->beginIdle(info.id);
        }
        if (isFull && _impl->mode == MODE_MULTI_THREAD) {
            ORVIK_THROW(DedupException,
                        "not support REPORT_MODULE_MEM_FULL if thread mode is not per-queue-per-thread, mode[%d]",
                        static_cast<int>(_impl->mode));
        }
        // Passed on only when it changes: none to full calls setQueueFull with true, full to full
        // does nothing, full to none calls it with false. A failed job carries REPORT_NONE and so
        // counts as not full.
        if (isFull != wasFull) {
            info.pchain->setQueueFull(info.id, isFull);
            info.oldWorkMsg = edata.workReport;
        }
        return false;
    }
    }
    ORVIK_THROW(DedupException, "unknown event[%d]", static_cast<int>(edata.ev));
}

ThreadPool::WORKER_STATUS ThreadPool::getWorkerStatus() const
{
    const int busy = _impl->busyWorkerCounts;
    if (busy > _impl->maxThreads) {
        ORVIK_THROW(DedupException, "busy_worker_count can not exceed maximal counts");
    }
    // Fewer threads may be asked while more jobs are out.
    if (busy >= _impl->maxDispatch) {
        return STATE_BUSY;
    }
    if (busy > 0) {
        return STATE_WORKING;
    }
    if (busy == 0) {
        return STATE_IDLE;
    }
    ORVIK_THROW(DedupException, "busy_worker_count can not < 0: [%d]", busy);
}

// Hands out jobs in turn, one per visit to a stage, until the thread limit is reached or no stage
// is able to go. The position is kept between calls, so a stage behind a busy one still gets its
// turn.
void ThreadPool::dispatch()
{
    const size_t n = _impl->stages.size();
    std::bitset<MAX_STAGES> stageCanDispatch;
    for (size_t i = 0; i < n; ++i) {
        stageCanDispatch.set(i);
    }
    while (true) {
        if (getWorkerStatus() == STATE_BUSY) {
            ORVIK_LOG_DEBUG("[%s] stop dispatch, no stage can dispatch, busy_worker_count[%d]", _impl->name.c_str(),
                            _impl->busyWorkerCounts);
            return;
        }
        // With no stage attached this ends the loop before the iterator is touched.
        if (stageCanDispatch.none()) {
            ORVIK_LOG_DEBUG("[%s] stop dispatch, no stage can dispatch", _impl->name.c_str());
            return;
        }
        // With three stages the positions run 0, 1, 2 and, from 3, back to 0; after -1 the
        // iterator is fetched anew.
        int position = _impl->nextStageNum + 1;
        if (position > static_cast<int>(n)) {
            ORVIK_THROW(InvalidArgument, "Error: invalid stage num [%d], stage_size[%zd]", position,
                        static_cast<ssize_t>(n));
        }
        if (position == static_cast<int>(n) || _impl->nextStageNum == -1) {
            position = position == static_cast<int>(n) ? 0 : position;
            _impl->nextStageIt = _impl->stages.begin();
            std::advance(_impl->nextStageIt, position);
        } else {
            ++_impl->nextStageIt;
        }
        _impl->nextStageNum = position;
        StageInfo& info = _impl->nextStageIt->second;
        StageStatus& st = info.st;
        ORVIK_LOG_DEBUG("[%s] dispatch:  order: [%d](stage size[%zu]), has_job[%d], next stage full[%lu], wait "
                        "detach[%d], wait split EOF[%d], working count: [%d], busy_worker_count[%d]",
                        _impl->name.c_str(), position, n, st.hasJob ? 1 : 0, st.nextStageFull.load(),
                        st.isWaitDetach ? 1 : 0, st.isWaitingEOFDone ? 1 : 0, st.workingCount, _impl->busyWorkerCounts);
        if (!stageCanDispatch.test(static_cast<size_t>(position))) {
            continue;
        }
        // A stopped chain disregards room further on, so its queued jobs are still handed out
        // instead of staying in the queue.
        const bool stopped = info.pchain->isStopExecute();
        if (!st.hasJob || (!stopped && st.nextStageFull.load() != 0) || st.isWaitingEOFDone || st.isWaitDetach ||
            (_impl->mode == MODE_PER_QUEUE_PER_THREAD && st.workingCount > 0)) {
            // Out for the rest of this call; the event that changes one of these conditions starts
            // a new round.
            stageCanDispatch.reset(static_cast<size_t>(position));
            continue;
        }
        auto [job, left] = info.pchain->popJob(info.id);
        if (!job) {
            st.hasJob = false;
            continue;
        }
        if (job->isEOF()) {
            if (st.isWaitingEOFDone) {
                ORVIK_THROW(DedupException,
                            "[%s] impossible, previous split end of stream is not done but next end "
                            "is coming",
                            info.pchain->getName().c_str());
            }
            // Holds back later jobs of this stage until its running jobs, this one included, have
            // reported; updatePoolStatus lifts it.
            st.isWaitingEOFDone = true;
        }
        // The job carries a reference to the stage's mask, so the stage must stay attached until
        // the job has run. Adding or removing other stages does not disturb it, since map entries
        // do not move. The shared pointer keeps the chain alive for the worker.
        boost::asio::post(_impl->io_workers, [this, &mask = st.nextStageFull, pchain = info.pchain, id = info.id,
                                              pjob = std::move(job)]() mutable {
            job_wrap(*this, mask, std::move(pchain), id, std::move(pjob));
        });
        if (st.workingCount == 0) {
            info.pchain->endIdle(info.id);
        }
        // The worker may be done already, but its result is handled on this thread after dispatch
        // returns, so it finds the counts raised.
        ++_impl->busyWorkerCounts;
        ++st.workingCount;
        // Saves a pop that would find nothing; a later arrival is handled on this thread and sets
        // hasJob again.
        if (left == 0) {
            st.hasJob = false;
        }
    }
}

void ThreadPool::job_wrap(ThreadPool& tpool, std::atomic<uint64_t>& nextStageFull, std::shared_ptr<JobChain> pchain,
                          int curStageId, std::unique_ptr<Job> pjob)
{
    tpool.startProfile();
    ExceptionPtr failure;
    uint64_t doneChunkBytes = 0;
    Module::Report report;
    try {
        // Thrown inside the try, so an empty job is reported as a failed one and the counts raised
        // by dispatch still come down.
        if (!pjob) {
            ORVIK_THROW(InvalidArgument, "bad parameter");
        }
        bool isPushJob = false;
        // The chain gets this stage's full mask by reference; it is atomic because the dispatcher
        // reads and clears it meanwhile.
        const Module::funcPushJob emit = [&pchain, curStageId, &nextStageFull, &isPushJob](std::unique_ptr<Job>& job,
                                                                                           int nextStageId) {
            pchain->pushJob(curStageId, job, nextStageId, nextStageFull, isPushJob);
        };
        doneChunkBytes = pchain->execModule(curStageId, std::move(pjob), emit, report);
    } catch (const orvik::exception::Exception&) {
        ORVIK_LOG_ERROR("failed to execute module [%d]", curStageId);
        failure = std::current_exception();
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("failed to execute module [%d]", curStageId);
        failure = ExceptionPreserve::unknownEptr(e);
    }
    EventData edata = failure ? EventData{EV_JOB_FAILED, {pchain, curStageId}, -1, REPORT_NONE, std::move(failure), 0}
                              : EventData{EV_JOB_DONE, {pchain, curStageId},
                                          -1,          report.isMemoryFull ? REPORT_MODULE_MEM_FULL : REPORT_NONE,
                                          nullptr,     doneChunkBytes};
    ThreadPool* pool = &tpool;
    notify_cb result = [pool, edata = std::move(edata)]() mutable { pool->handleEventCB(std::move(edata)); };
    // Counts and stage status belong to the dispatcher, so the result travels there instead of
    // being applied on this worker thread.
    tpool._impl->notifyJobResult.send(std::move(result));
    tpool.stopProfile();
}

} // namespace DedupAgent::Parallel
