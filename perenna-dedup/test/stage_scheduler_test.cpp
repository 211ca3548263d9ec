/*
 * Runs chains of toy stages on shared thread pools and checks order, counts, back-pressure,
 * failures, stopping and pool growth. Jobs enter through enqueue, worker threads run each stage's
 * module, and what a module emits goes to the next stage's queue. Errors, no-job and detach
 * notices travel back to the `owner` loop, which the test thread has to run for them to arrive. A
 * chain must be empty before detach, and detached before release; tests read their raw module
 * pointers before that release.
 */
#include <gtest/gtest.h>

#include "palisor/testing/eventually.h"
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/stage_chain_driver.h"
#include "support/toy_stages.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace stage_test;
using namespace DedupAgent;
using namespace DedupAgent::Parallel;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::ChainDriver;
using palisor::testing::expectError;
using palisor::testing::messageOf;

// The worker threads of a pool now alive: they carry its name, its dispatcher the name and "~". A
// thread just joined may still be listed for a moment, so callers wait for the count they expect.
size_t workersOf(const ThreadPool& pool)
{
    // Counts exact matches only, which leaves out the dispatcher. Linux keeps at most 15
    // characters of a thread name, so the cut at 14 leaves room for the "~" that tells the two
    // apart. A thread that ends during the scan gives an unreadable or empty name and is not
    // counted.
    size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += name == pool.name().substr(0, 14) ? 1 : 0;
    }
    return count;
}

bool workersBecome(const ThreadPool& pool, size_t expected)
{
    return palisor::testing::eventually([&] { return workersOf(pool) == expected; });
}

// The five pools of the toy pipeline, shared by every chain, and the owner loop.
class StageSchedulerTest : public ::testing::Test {
protected:
    // `maxThreads` above `threads`: the pools grow with the attached chains.
    void makePools(int threads, int maxThreads = 0)
    {
        errn = std::make_shared<Notify>();
        // Pool errors are delivered on the owner loop, so poolErrors is touched by the test thread
        // alone and needs no lock.
        errn->initExcept(&owner, [this](ExceptionPtr eptr) { poolErrors.push_back(messageOf(eptr)); });
        const auto make = [&](ModuleType type, ThreadPoolMode mode) {
            return std::make_shared<ThreadPool>(type, mode, threads, errn, maxThreads);
        };
        // The stages that keep state from job to job (reordering, merging, collecting) get the
        // mode that runs one job of a stage at a time; splitting and passing on may run several at
        // once.
        split = make(ModuleType::CHUNKING, MODE_MULTI_THREAD);
        reorder = make(ModuleType::BUFFERING, MODE_PER_QUEUE_PER_THREAD);
        merge = make(ModuleType::BUFFERING_FILE_JOB, MODE_PER_QUEUE_PER_THREAD);
        pass = make(ModuleType::COMPRESSING, MODE_MULTI_THREAD);
        collect = make(ModuleType::BUFFERING_COMPRESS, MODE_PER_QUEUE_PER_THREAD);
    }

    // The chain inside `driver` owns the modules; the raw pointers are only for reading their
    // counters.
    struct ToyChain {
        std::unique_ptr<ChainDriver> driver;
        SplitModule* split;
        MergeModule* merge;
        CollectModule* collect;
    };

    ToyChain makeChain(uint8_t id, uint64_t jobs, size_t queueLen)
    {
        ToyChain toy;
        toy.driver =
            std::make_unique<ChainDriver>(owner, id, jobs, [](uint64_t n) { return std::make_unique<SeqJob>(n); });
        auto splitModule = std::make_unique<SplitModule>();
        auto mergeModule = std::make_unique<MergeModule>();
        auto collectModule = std::make_unique<CollectModule>();
        // The raw pointers must be taken here, before the modules are moved into the chain below.
        toy.split = splitModule.get();
        toy.merge = mergeModule.get();
        toy.collect = collectModule.get();
        JobChain& chain = *toy.driver->chain;
        chain.then(std::move(splitModule), split, queueLen);
        chain.then(std::make_unique<ReorderModule>(), reorder, queueLen);
        chain.then(std::move(mergeModule), merge, queueLen);
        chain.then(std::make_unique<PassModule>(), pass, queueLen);
        chain.then(std::move(collectModule), collect, queueLen);
        return toy;
    }

    // Runs the owner's callbacks until `done` holds; fails after five minutes without it (sanitizer builds under load
    // are slow).
    void runOwnerUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        // The condition is checked again after each callback, and at least about every 100 ms,
        // because some conditions change on worker threads without any callback to wake this loop.
        // The ASSERT leaves only this helper, so after a timeout the calling test goes on.
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the owner waited in vain";
            owner.run_one_for(std::chrono::milliseconds(100));
        }
    }

    // Takes the chain off its pools and releases it, as a session does at the end of a stream.
    void endChain(ChainDriver& driver)
    {
        // The order matters: jobs must be done before the stages leave their pools, and detach is
        // asynchronous, so release has to wait until the owner loop has delivered the notice.
        runOwnerUntil([&] { return !driver.chain->hasJob(); });
        driver.chain->detach();
        runOwnerUntil([&] { return driver.detached; });
        driver.chain->release();
    }

    void TearDown() override
    {
        // Tests that build their own pools leave these pointers null. The workers are stopped
        // here, while the owner loop and the notification they report to still exist.
        for (auto* pool : {&split, &reorder, &merge, &pass, &collect}) {
            if (*pool) {
                (*pool)->stop();
                pool->reset();
            }
        }
    }

    boost::asio::io_context owner;
    // Keeps the loop from running out of work. Without it, run_one_for would stop the context as
    // soon as no handler was waiting, and later calls would return at once.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> ownerKeptOpen{owner.get_executor()};
    std::shared_ptr<Notify> errn;
    std::vector<std::string> poolErrors;
    std::shared_ptr<ThreadPool> split, reorder, merge, pass, collect;
};

struct PoolSize {
    int threads;
    // Zero means a pool of fixed size.
    int maxThreads;
};

class StageSchedulerPoolsTest : public StageSchedulerTest, public ::testing::WithParamInterface<PoolSize> {};

// Sends the jobs of three chains through the same five pools at once and then checks each chain on
// its own, so that a job, count or flush landing in the wrong chain would show up.
TEST_P(StageSchedulerPoolsTest, ThreeChainsShareThePoolsAndKeepTheirOrderAndCounts)
{
    makePools(GetParam().threads, GetParam().maxThreads);
#if defined(PALISOR_THREAD_SANITIZER) || defined(__SANITIZE_ADDRESS__)
    constexpr uint64_t TotalJobs = 10000; // the sanitizers slow every hand-over tenfold
#else
    constexpr uint64_t TotalJobs = 100000;
#endif
    // The remainder goes to the last chain: 100000 gives 33333, 33333 and 33334, and 10000 gives
    // 3333, 3333 and 3334. Either way the last chain is the one with a short group at the merging
    // stage.
    const std::vector<uint64_t> jobs{TotalJobs / 3, TotalJobs / 3, TotalJobs - 2 * (TotalJobs / 3)};
    std::vector<ToyChain> chains;
    int released = 0;
    for (uint8_t id = 0; id < 3; ++id) {
        // The short queues, of 8, 9 and 10, are far smaller than the job counts, so the stages
        // keep running into full queues.
        chains.push_back(makeChain(id, jobs[id], 8 + id));
    }
    for (auto& toy : chains) {
        toy.driver->start([&] { ++released; });
    }
    runOwnerUntil([&] { return released == 3; });

    for (size_t i = 0; i < chains.size(); ++i) {
        const ToyChain& toy = chains[i];
        SCOPED_TRACE("chain " + std::to_string(i));
        EXPECT_TRUE(toy.driver->errors.empty());
        EXPECT_EQ(toy.split->runs, jobs[i]);
        // The splitting stage makes two jobs out of each one.
        EXPECT_EQ(toy.merge->runs, 2 * jobs[i]);
        EXPECT_EQ(toy.merge->outOfOrder, 0u) << "the reordering stage hands jobs on in sequence";
        // Groups of three, rounded up: 33333 jobs give 66666 halves and 22222 groups; 33334 give
        // 66668 halves and 22223 groups, the last one holding only two.
        const uint64_t merged = (2 * jobs[i] + 2) / 3;
        std::vector<uint64_t> seen = toy.collect->seen;
        ASSERT_EQ(seen.size(), merged);
        // The passing stage may run several jobs of a chain at once, so groups can overtake each
        // other before they are collected. Sorting leaves the check for loss and duplicates: each
        // number from 0 to merged - 1 exactly once.
        std::sort(seen.begin(), seen.end());
        std::vector<uint64_t> expected(merged);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(seen, expected);
        // A short last group leaves the merging stage at the flush: one pass stops there, the next ends it.
        const bool leftover = (2 * jobs[i]) % 3 != 0;
        using Flush = std::vector<std::pair<bool, bool>>;
        const Flush expectedFlush = leftover ? Flush{{true, true}, {false, false}} : Flush{{false, false}};
        EXPECT_EQ(toy.driver->flushResults, expectedFlush);
        EXPECT_EQ(toy.merge->flushes, 1);
        // With a leftover group the chain runs empty twice, once before the flush and once after
        // the group it pushed out.
        EXPECT_GE(toy.driver->noJobCount, leftover ? 2 : 1);
    }
    EXPECT_TRUE(poolErrors.empty());
    EXPECT_TRUE(split->info().empty()) << "every stage was detached";
    for (auto& toy : chains) {
        toy.driver->chain->release();
        EXPECT_EQ(toy.driver->chain->stageCount(), 0u);
    }
}

// The last pools grow from one thread to one per chain and shrink as the chains end.
INSTANTIATE_TEST_SUITE_P(Threads, StageSchedulerPoolsTest,
                         ::testing::Values(PoolSize{1, 0}, PoolSize{2, 0}, PoolSize{4, 0}, PoolSize{1, 8}));

// Holds a stage's runs until the test opens it.
class GateModule : public ToyModule {
public:
    GateModule() : ToyModule(ModuleType::CHUNKING) {}
    // Counts the run before waiting, so a test can tell from `runs` how many workers are held.
    // Then it hands the job to the single next stage, which is what -1 stands for.
    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&) override
    {
        {
            std::unique_lock lock(_mutex);
            ++runs;
            // The condition covers a wake-up without cause and a run that starts after open(),
            // which goes straight through.
            _opened.wait(lock, [this] { return _open; });
        }
        emit(job, -1);
        return 0;
    }
    void open()
    {
        std::lock_guard lock(_mutex);
        _open = true;
        _opened.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _opened;
    // Guarded by _mutex. Nothing sets it back, so a gate once opened stays open.
    bool _open = false;
};

TEST_F(StageSchedulerTest, AQueuedBatchDrainsWithOneNoJobNotification)
{
    makePools(2);
    // No jobs of its own and no job factory: the test enqueues by hand.
    ChainDriver driver(owner, 1, 0, nullptr);
    auto gate = std::make_unique<GateModule>();
    GateModule* gateModule = gate.get();
    auto collected = std::make_unique<CollectModule>();
    CollectModule* collectModule = collected.get();
    driver.chain->then(std::move(gate), split, 1000);
    driver.chain->then(std::move(collected), collect, 1000);
    // Starts as true to show that enqueue writes the flag: 100 jobs in a queue of 1000 must leave
    // it false.
    bool isFull = true;
    for (uint64_t n = 0; n < 100; ++n) {
        driver.chain->enqueue(std::make_unique<SeqJob>(n), isFull);
    }
    EXPECT_FALSE(isFull);
    EXPECT_TRUE(driver.chain->hasJob());
    // All jobs are queued before the gate opens, so the chain's job count can reach zero only
    // once.
    gateModule->open();
    runOwnerUntil([&] { return driver.noJobCount == 1; });
    EXPECT_FALSE(driver.chain->hasJob());
    EXPECT_EQ(collectModule->seen.size(), 100u);
    // Runs whatever is already waiting on the loop, so that a second no-job notice would be
    // counted by the next check.
    owner.poll();
    EXPECT_EQ(driver.noJobCount, 1);
    endChain(driver);
}

// Stops a chain while two jobs are inside their module and the rest still queue, then checks that
// the queued ones are counted off without being run.
TEST_F(StageSchedulerTest, AStoppedChainDrainsWithoutRunningModules)
{
    makePools(2);
    ChainDriver driver(owner, 2, 0, nullptr);
    auto gate = std::make_unique<GateModule>();
    GateModule* gateModule = gate.get();
    auto merged = std::make_unique<MergeModule>();
    MergeModule* mergeModule = merged.get();
    driver.chain->then(std::move(gate), split, 4);
    driver.chain->then(std::move(merged), merge, 4);
    bool isFull = false;
    for (uint64_t n = 0; n < 50; ++n) {
        driver.chain->enqueue(std::make_unique<SeqJob>(n), isFull);
    }
    EXPECT_TRUE(isFull) << "the capacity is advisory: every job is taken";
    // Both workers must be inside the gate before the stop; otherwise the number of jobs that
    // reach the module would depend on timing.
    ASSERT_TRUE(palisor::testing::eventually([&] { return gateModule->runs == 2; }));
    driver.chain->stopExecute();
    gateModule->open();
    // The stop alone leaves the queued jobs where they are counted, so each pool that serves the
    // chain is told to drain it. hasJob() must turn false for the chain to be detached.
    for (auto& pool : {split, merge}) {
        pool->drainStoppedChain(driver.chain);
    }
    runOwnerUntil([&] { return driver.noJobCount > 0 && !driver.chain->hasJob(); });
    EXPECT_EQ(gateModule->runs, 2u) << "only the jobs already running reached their module";
    // The two held jobs are still emitted when the gate opens, but the stopped chain drops them
    // before the merging module.
    EXPECT_EQ(mergeModule->runs, 0u);
    EXPECT_TRUE(driver.errors.empty());
    endChain(driver);
}

// Fails every job, or reports a memory shortage the pool cannot honour.
class FaultModule : public ToyModule {
public:
    explicit FaultModule(bool memoryFull) : ToyModule(ModuleType::COMPRESSING), _memoryFull(memoryFull) {}
    // Neither path emits the job, so it ends at this stage. The throw is a plain standard
    // exception, which reaches the owner wrapped as an unknown exception with its text.
    uint64_t run(std::unique_ptr<Job>&&, const funcPushJob&, Report& report) override
    {
        ++runs;
        if (_memoryFull) {
            report.isMemoryFull = true;
            return 0;
        }
        throw std::runtime_error("toy failure");
    }

private:
    const bool _memoryFull;
};

TEST_F(StageSchedulerTest, FailedJobsReachTheOwnerAndStillCountDone)
{
    makePools(2);
    // Both modes: a per-queue stage runs its waiting jobs one after another, and each failure reaches the owner.
    for (const auto& [id, pool] : {std::pair{uint8_t{3}, pass}, std::pair{uint8_t{5}, collect}}) {
        SCOPED_TRACE(pool->name());
        ChainDriver driver(owner, id, 0, nullptr);
        driver.chain->then(std::make_unique<FaultModule>(false), pool, 10);
        bool isFull = false;
        for (uint64_t n = 0; n < 3; ++n) {
            driver.chain->enqueue(std::make_unique<SeqJob>(n), isFull);
        }
        // Waits for all three conditions, since each error and the no-job notice arrive as
        // separate callbacks and the last job may be counted done at another moment.
        runOwnerUntil([&] { return driver.errors.size() == 3 && driver.noJobCount > 0 && !driver.chain->hasJob(); });
        for (const ExceptionPtr& error : driver.errors) {
            // Only the end of the message is compared, as other text may stand before it.
            EXPECT_TRUE(messageOf(error).ends_with("unknown exception [toy failure]")) << messageOf(error);
        }
        endChain(driver);
    }

    ChainDriver memory(owner, 4, 0, nullptr);
    memory.chain->then(std::make_unique<FaultModule>(true), pass, 10);
    bool isFull = false;
    memory.chain->enqueue(std::make_unique<SeqJob>(0), isFull);
    // The shortage is refused by the pool and not by the job, so the error arrives through the
    // pools' shared notification and lands in poolErrors instead of the driver's errors.
    runOwnerUntil([&] { return !poolErrors.empty() && memory.noJobCount > 0; });
    EXPECT_TRUE(poolErrors[0].ends_with(
        "not support REPORT_MODULE_MEM_FULL if thread mode is not per-queue-per-thread, mode[0]"))
        << poolErrors[0];
    EXPECT_FALSE(memory.chain->hasJob()) << "the job was counted done before the refusal";
    endChain(memory);
}

TEST_F(StageSchedulerTest, APerQueueStageTakesNoMoreWaitingJobsOnceTheNextStageIsFull)
{
    makePools(2);
    ChainDriver driver(owner, 7, 0, nullptr);
    auto first = std::make_unique<GateModule>();
    GateModule* firstGate = first.get();
    auto next = std::make_unique<GateModule>();
    GateModule* nextGate = next.get();
    // The pools are picked for their mode: `merge` runs one job of a stage at a time, `split` has
    // two workers that can hold two jobs of the second stage at once.
    driver.chain->then(std::move(first), merge, 100);
    driver.chain->then(std::move(next), split, 1);
    bool isFull = false;
    for (uint64_t n = 0; n < 10; ++n) {
        driver.chain->enqueue(std::make_unique<SeqJob>(n), isFull);
    }
    ASSERT_TRUE(palisor::testing::eventually([&] { return firstGate->runs == 1; }));
    // Nine jobs wait behind the first; the next stage's two workers hold one job each and its queue one more.
    firstGate->open();
    // `runs` is settled only when no worker is inside the first stage; a run still in progress
    // could be followed by another one and make the exact check below pass too early.
    const auto firstStageWorking = [&] {
        for (const ThreadPool::Statistic& stat : merge->info()) {
            if (stat.workingCount != 0) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(palisor::testing::eventually(
        [&] { return nextGate->runs == 2 && firstGate->runs >= 3 && !firstStageWorking(); }));
    // Each of the next stage's two takes made room for one more job; the third filled its queue again.
    EXPECT_EQ(firstGate->runs, 3u) << "the first stage ran on into a full next stage";
    // Once the second stage moves again it makes room, and the first stage has to pick up its
    // seven waiting jobs without a further enqueue.
    nextGate->open();
    runOwnerUntil([&] { return driver.noJobCount > 0 && !driver.chain->hasJob(); });
    EXPECT_EQ(firstGate->runs, 10u);
    EXPECT_EQ(nextGate->runs, 10u);
    EXPECT_TRUE(driver.errors.empty());
    endChain(driver);
}

// Counts the jobs after the end-of-file job that started before it and every earlier job ended.
class Watch : public ToyModule {
public:
    Watch() : ToyModule(ModuleType::CHUNKING) {}
    // Jobs up to EOFSeq are tracked while they run. A later job that starts while one of them is
    // still running, or before the end-of-file job is done, counts as an early start.
    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob&, Report&) override
    {
        const auto& seqJob = static_cast<const SeqJob&>(*job);
        const bool early = seqJob.seq <= EOFSeq;
        if (early) {
            ++_running;
        } else if (_running != 0 || !_eofDone) {
            ++earlyStarts;
        }
        // Stretches each run so that an overlap between workers has time to happen.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (seqJob.eof) {
            _eofDone = true;
        }
        if (early) {
            --_running;
        }
        // Counted last, so when a test sees 20 runs, all checks above have been made as well.
        ++runs;
        return 0;
    }
    // With 20 jobs numbered from 0, jobs 0 to 9 belong before the mark and 10 to 19 after it.
    static constexpr uint64_t EOFSeq = 9;
    // Atomic, like the fields below, because several workers run this module at the same time.
    std::atomic<int> earlyStarts{0};

private:
    std::atomic<int> _running{0};
    std::atomic<bool> _eofDone{false};
};

// Follows pools of one thread as three chains attach, one is stopped and all end, then lets two
// failing chains grow another pool. Order, counts and errors must stay with their own chain
// throughout.
TEST_F(StageSchedulerTest, AGrowingPoolGetsThreadsPerChainAndLetsThemGoAsTheChainsEnd)
{
    makePools(1, 4);
    const auto threadsBecome = [&](size_t each) {
        // The three pools used by the held chains; each has to reach the count by itself.
        return workersBecome(*split, each) && workersBecome(*reorder, each) && workersBecome(*merge, each);
    };
    // Held jobs on a several-at-once stage, then put back in order for a one-at-a-time stage.
    struct HeldChain {
        std::unique_ptr<ChainDriver> driver;
        GateModule* gate;
        MergeModule* merge;
    };
    std::vector<HeldChain> chains;
    for (uint8_t id = 0; id < 3; ++id) {
        auto gate = std::make_unique<GateModule>();
        auto merged = std::make_unique<MergeModule>();
        // The raw pointers are read before the modules are moved into the chain. `held` is used
        // only until the next emplace_back, which may move the elements.
        HeldChain& held = chains.emplace_back(
            HeldChain{std::make_unique<ChainDriver>(owner, id, 0, nullptr), gate.get(), merged.get()});
        held.driver->chain->then(std::move(gate), split, 100);
        held.driver->chain->then(std::make_unique<ReorderModule>(), reorder, 100);
        held.driver->chain->then(std::move(merged), merge, 100);
    }
    ASSERT_TRUE(threadsBecome(3)) << "three pools, each from one thread to one a chain";
    for (HeldChain& held : chains) {
        bool isFull = false;
        for (uint64_t n = 0; n < 6; ++n) {
            held.driver->chain->enqueue(std::make_unique<SeqJob>(n), isFull);
        }
    }
    // Three workers with all gates shut make exactly three runs, but which chains they belong to
    // is up to the pool.
    const auto heldRuns = [&] { return chains[0].gate->runs + chains[1].gate->runs + chains[2].gate->runs; };
    ASSERT_TRUE(palisor::testing::eventually([&] { return heldRuns() == 3; })) << "three held jobs at once";

    HeldChain& stopped = chains[2];
    // Read instead of assumed, since the stopped chain may have had any number of the held jobs.
    // All workers of the pool are blocked, so the number cannot change before the stop.
    const uint64_t runningWhenStopped = stopped.gate->runs;
    stopped.driver->chain->stopExecute();
    for (auto& pool : {split, reorder, merge}) {
        pool->drainStoppedChain(stopped.driver->chain);
    }
    // The stopped chain's gate must open too: a job held inside its module would keep that chain
    // from running empty.
    for (HeldChain& held : chains) {
        held.gate->open();
    }
    runOwnerUntil([&] {
        return std::all_of(chains.begin(), chains.end(), [](const HeldChain& held) {
            return held.driver->noJobCount > 0 && !held.driver->chain->hasJob();
        });
    });
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("chain " + std::to_string(i));
        EXPECT_EQ(chains[i].gate->runs, 6u);
        EXPECT_EQ(chains[i].merge->runs, 6u);
        EXPECT_EQ(chains[i].merge->outOfOrder, 0u);
        EXPECT_TRUE(chains[i].driver->errors.empty());
    }
    // Compared with the count from before the stop, as the other five or so jobs of this chain
    // were drained from its queue.
    EXPECT_EQ(stopped.gate->runs, runningWhenStopped) << "only the jobs already running reached their module";
    EXPECT_EQ(stopped.merge->runs, 0u);

    endChain(*stopped.driver);
    // The pools shrink when a chain is detached, while the two others are still attached.
    EXPECT_TRUE(threadsBecome(2)) << "two chains left: two threads a pool";
    endChain(*chains[0].driver);
    endChain(*chains[1].driver);
    EXPECT_TRUE(threadsBecome(1)) << "no pool goes below its own thread";

    // Grown again, a pool still hands each failure to the chain whose job failed.
    std::vector<std::unique_ptr<ChainDriver>> failing;
    // Each chain fails three jobs on the same pool at the same time; three errors on each driver
    // mean that none went to the other chain.
    for (uint8_t id = 3; id < 5; ++id) {
        auto& driver = failing.emplace_back(std::make_unique<ChainDriver>(owner, id, 0, nullptr));
        driver->chain->then(std::make_unique<FaultModule>(false), pass, 10);
        bool isFull = false;
        for (uint64_t n = 0; n < 3; ++n) {
            driver->chain->enqueue(std::make_unique<SeqJob>(n), isFull);
        }
    }
    // `pass` had no stage so far, so it goes from one thread to two, one for each failing chain.
    EXPECT_TRUE(workersBecome(*pass, 2));
    runOwnerUntil([&] {
        return std::all_of(failing.begin(), failing.end(),
                           [](const auto& driver) { return driver->errors.size() == 3 && !driver->chain->hasJob(); });
    });
    for (auto& driver : failing) {
        EXPECT_TRUE(messageOf(driver->errors[0]).ends_with("unknown exception [toy failure]"));
        endChain(*driver);
    }
    EXPECT_TRUE(workersBecome(*pass, 1));
    EXPECT_TRUE(poolErrors.empty());
}

// Attaches a number of chains to a fresh pool for each row, checks the thread count, ends the
// chains and checks that the count falls back to the pool's own.
TEST_F(StageSchedulerTest, AGrowingPoolAddsWhatAStageCanUseUpToItsMost)
{
    errn = std::make_shared<Notify>();
    errn->initExcept(&owner, [this](ExceptionPtr eptr) { poolErrors.push_back(messageOf(eptr)); });
    struct Row {
        ThreadPoolMode mode;
        int threads;
        int maxThreads;
        // One stage per chain is attached, so this is also the number of stages on the pool.
        size_t chains;
        // For a growing pool that runs several jobs of a stage at once this is chains times
        // threads, cut at the most: 3 * 2 is 6, while 4 * 2 is 8 and is cut to 5.
        size_t expected;
    };
    const Row rows[] = {
        {MODE_MULTI_THREAD, 2, 16, 3, 6},         // every stage gets the pool's own count
        {MODE_PER_QUEUE_PER_THREAD, 2, 16, 3, 3}, // one job of a stage at a time: one thread each
        {MODE_MULTI_THREAD, 2, 5, 4, 5},          // no more than the most
        {MODE_MULTI_THREAD, 2, 0, 4, 2},          // a fixed pool
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.mode) + " " + std::to_string(row.maxThreads));
        auto pool = std::make_shared<ThreadPool>(ModuleType::COMPRESSING, row.mode, row.threads, errn, row.maxThreads);
        std::vector<std::unique_ptr<ChainDriver>> drivers;
        for (size_t id = 0; id < row.chains; ++id) {
            auto& driver =
                drivers.emplace_back(std::make_unique<ChainDriver>(owner, static_cast<uint8_t>(id), 0, nullptr));
            driver->chain->then(std::make_unique<PassModule>(), pool, 10);
        }
        EXPECT_TRUE(workersBecome(*pool, row.expected));
        for (auto& driver : drivers) {
            endChain(*driver);
        }
        EXPECT_TRUE(workersBecome(*pool, static_cast<size_t>(row.threads)));
        // This pool is not one of the fixture's, so TearDown does not stop it.
        pool->stop();
    }
    EXPECT_TRUE(poolErrors.empty());
}

TEST_F(StageSchedulerTest, EndOfFileJobsWaitForEveryEarlierJob)
{
    makePools(4);
    ChainDriver driver(owner, 5, 0, nullptr);
    auto watch = std::make_unique<Watch>();
    Watch* watched = watch.get();
    driver.chain->then(std::move(watch), split, 100);
    bool isFull = false;
    for (uint64_t n = 0; n < 20; ++n) {
        // Only job 9 is marked as end of file. Four workers and a long queue would let later jobs
        // overtake it if the scheduler did not hold them back.
        driver.chain->enqueue(std::make_unique<SeqJob>(n, n == Watch::EOFSeq), isFull);
    }
    runOwnerUntil([&] { return watched->runs == 20 && !driver.chain->hasJob(); });
    EXPECT_EQ(watched->earlyStarts, 0) << "no job starts before the end-of-file job and all earlier ones ended";
    EXPECT_TRUE(driver.errors.empty());
    endChain(driver);
}

TEST_F(StageSchedulerTest, ChainRefusals)
{
    makePools(1);
    ChainDriver driver(owner, 6, 0, nullptr);
    JobChain& chain = *driver.chain;
    bool isFull = false;
    // A chain without stages has no queue to put the job in.
    expectError<InvalidArgument>([&] { chain.enqueue(std::make_unique<SeqJob>(0), isFull); }, "bad parameter: [0]");
    expectError<InvalidArgument>([&] { chain.then(std::make_unique<PassModule>(), nullptr, 1); }, "bad parameter");
    expectError<InvalidArgument>([&] { chain.then(std::make_unique<PassModule>(), pass, 0); },
                                 "bad parameter: [0], min:[1]");
    chain.then(std::make_unique<PassModule>(), pass, 1);
    chain.then(std::make_unique<PassModule>(), pass, 1);
    // The first argument attaches this stage behind stage 0 instead of behind the last one, so
    // stage 0 now leads to both 1 and 2, and stage 1 leads nowhere.
    chain.then(0, std::make_unique<CollectModule>(), collect, 1);

    std::atomic<uint64_t> mask{0};
    bool pushed = false;
    std::unique_ptr<Job> job = std::make_unique<SeqJob>(0);
    // With two next stages, -1 does not say which one is meant, so stage 0 has to name it.
    expectError<DedupException>([&] { chain.pushJob(0, job, -1, mask, pushed); }, "no next stage: stage[0], size[2]");
    // Stage 1 has no next stage but is not the last one either, so its emit is an error and not
    // the quiet end that stage 2 gets below.
    expectError<DedupException>([&] { chain.pushJob(1, job, -1, mask, pushed); },
                                "failed to search next stage: stage[1]");
    expectError<DedupException>([&] { chain.pushJob(0, job, 0, mask, pushed); },
                                "failed to check next stage: stage[0], next_stage[0], name[6]");
    // Stage ids run from 0 to 2, and the upper bound in the message is exclusive.
    expectError<InvalidArgument>([&] { chain.pushJob(0, job, 3, mask, pushed); },
                                 "bad parameter: [3], lower[-1], upper[3]");
    chain.pushJob(2, job, -1, mask, pushed);
    EXPECT_TRUE(job) << "the last stage's emit leaves the job with the module";
    EXPECT_FALSE(pushed);
    // None of the refused pushes may have raised the job count, or the chain would stay busy for
    // good. The same job is used throughout, as a refusal leaves it with the caller.
    EXPECT_FALSE(chain.hasJob());
    expectError<InvalidArgument>([&] { chain.popJob(7); }, "bad parameter: [7], lower[-1], upper[3]");

    // A full next queue sets the emitting stage's bit.
    chain.pushJob(0, job, 1, mask, pushed);
    EXPECT_TRUE(pushed);
    // Stage 1 has a capacity of one, so this single push fills it and sets bit 1 of the mask,
    // giving 2.
    EXPECT_EQ(mask.load(), uint64_t{1} << 1);

    chain.finish();
    expectError<DedupException>([&] { chain.enqueue(std::make_unique<SeqJob>(1), isFull); },
                                "illegal to enqueue job into flush/finished chain: flush[0], finish[1]");
    // The job pushed to stage 1 runs on the pool; only when it is done is the count back at zero,
    // so that one more doneJob would take it to -1.
    runOwnerUntil([&] { return !chain.hasJob(); });
    expectError<DedupException>([&] { chain.doneJob(0, 0); }, "ref count should not < 0 [-1]");
    chain.detach();
    runOwnerUntil([&] { return driver.detached; });
    chain.release();
}

TEST_F(StageSchedulerTest, AChainHoldsAtMost64StagesAndAPoolAtMost256)
{
    makePools(1);
    std::vector<std::unique_ptr<ChainDriver>> drivers;
    for (uint8_t id = 0; id < 4; ++id) {
        drivers.push_back(std::make_unique<ChainDriver>(owner, id, 0, nullptr));
        // Four chains of 64 stages fill both limits at once: 64 in a chain and 4 * 64 = 256 in the
        // pool.
        for (int stage = 0; stage < MAX_STAGE_ID; ++stage) {
            drivers.back()->chain->then(std::make_unique<PassModule>(), pass, 1);
        }
    }
    expectError<InvalidArgument>([&] { drivers[0]->chain->then(std::make_unique<PassModule>(), pass, 1); },
                                 "bad parameter: [64], lower[-1], upper[64]");
    // The refused stage must not have been added.
    EXPECT_EQ(drivers[0]->chain->stageCount(), 64u);
    EXPECT_EQ(pass->info().size(), 256u);

    // The refused attach ends the caller's wait with an error instead of a hang.
    ChainDriver extra(owner, 9, 0, nullptr);
    // The new chain is far from its own limit, so it is the pool that refuses. The error comes
    // twice: thrown to the caller and delivered to the driver through the owner loop.
    EXPECT_THROW(extra.chain->then(std::make_unique<PassModule>(), pass, 1), DedupException);
    runOwnerUntil([&] { return !extra.errors.empty(); });
    EXPECT_TRUE(messageOf(extra.errors[0]).ends_with("stage number can not exceed [256]"));
    for (auto& driver : drivers) {
        driver->chain->detach();
    }
    runOwnerUntil([&] { return pass->info().empty(); });
    for (auto& driver : drivers) {
        driver->chain->release();
    }
    // No stage of this chain got into the pool, so it is released without a detach.
    extra.chain->release();
}

TEST_F(StageSchedulerTest, PoolConstructionNeedsThreadsAndAnErrorNotification)
{
    auto notify = std::make_shared<Notify>();
    notify->initExcept(&owner, [](ExceptionPtr) {});
    // A thread count below one and a missing notification share one message, which names the count
    // in both cases: 0 here and a valid 2 in the next check.
    expectError<InvalidArgument>([&] { ThreadPool(ModuleType::CHUNKING, MODE_MULTI_THREAD, 0, notify); },
                                 "Error: invalid thread counts [0] or no error notificator");
    expectError<InvalidArgument>([&] { ThreadPool(ModuleType::CHUNKING, MODE_MULTI_THREAD, 2, nullptr); },
                                 "Error: invalid thread counts [2] or no error notificator");
    auto pool = std::make_shared<ThreadPool>(ModuleType::UPLOADING, MODE_MULTI_THREAD, 4, notify);
    EXPECT_EQ(pool->name(), "UPLOAD");
    // One entry per thread, each at zero before any job has run.
    EXPECT_EQ(pool->getRunningMilliSeconds(), std::vector<uint64_t>(4, 0));
    EXPECT_EQ(getEventName(EV_JOB_FAILED), "JOB_FAILED");
    pool->stop();
    EXPECT_TRUE(pool->info().empty());
}

} // namespace
