/*
 * Exercises the blocking JobQueue, the worker pools built on such a queue, and the JobTimer. Jobs
 * go in through exec(), wait in a bounded queue, and are run by worker threads; finish() lets
 * queued jobs drain, while stop() makes both ends fail at once. A pool ends through join(),
 * cancel() or its destructor, and the tests tell these apart by how many jobs ran and which
 * exception comes out. To make thread timing predictable, a gate holds workers inside a job,
 * polling waits for a state to be reached, and a sleep recorder takes the place of real sleeping
 * in some timeout tests.
 */
#include "orvik/threads/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvik/utility"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/captured_core_log.h"

namespace {

using orvik::JobQueue;
using orvik::NoTimeLimit;
using orvik::WorkerPool;
using orvik::WorkerPoolAdv;
using palisor::testing::eventually;
using palisor::testing::expectError;
using palisor::testing::messageOf;
using SleepRecorder = palisor::testing::SleepRecorder<orvik::setSleepHook>;

// An upper limit for polling, generous for slow machines; a passing test goes on as soon as its
// condition holds.
constexpr auto kGiveUp = std::chrono::seconds(20);

// Whether the pool comes to refuse new jobs (its queue stopped); each try offers `job`.
template <typename Pool> bool eventuallyRefuses(Pool& pool, int job)
{
    // An offer that is accepted really queues the job, so it may run and raise a test's counters.
    // Callers should pass a job that does no harm and not rely on exact counts of jobs run unless
    // the workers are held.
    return eventually(
        [&] {
            try {
                pool.exec(job);
                return false;
            } catch (const orvik::exception::QueueStuck&) {
                return true;
            }
        },
        kGiveUp);
}

// Holds jobs inside their function until the test opens it.
class Gate {
public:
    // May be called once per gate, as a promise throws when its value is set again. Waiting after
    // the opening returns immediately.
    void open() { _promise.set_value(); }
    void wait() const { _opened.wait(); }

private:
    std::promise<void> _promise;
    // Must stay declared after _promise, because members are initialised in order of declaration
    // and this one takes its future from it. A shared future lets several workers wait for the
    // same opening.
    std::shared_future<void> _opened = _promise.get_future().share();
};

TEST(JobQueue, TakesJobsInOrderAndDrainsAfterFinish)
{
    JobQueue<int> queue(4);
    for (int job : {1, 2, 3}) {
        queue.push(job);
    }
    EXPECT_EQ(queue.length(), 3u);
    // After finish() new jobs are refused, but the three queued ones still come out in order. Only
    // then does pop() report the end of the queue, with or without a time limit.
    queue.finish();
    expectError<orvik::exception::Exception>([&] { queue.push(4); }, "Error: push job after finish");
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_EQ(queue.pop(5), 2);
    EXPECT_EQ(queue.pop(), 3);
    expectError<orvik::exception::EndOfQueue>([&] { queue.pop(); }, "End of queue");
    expectError<orvik::exception::EndOfQueue>([&] { queue.pop(5); }, "End of queue");
}

TEST(JobQueue, StopFailsPushAndPopEvenWithJobsQueued)
{
    JobQueue<int> queue(4);
    queue.push(1);
    queue.finish();
    // stop() outranks finish(): the job still queued is not handed out, and both push and pop
    // report the stop.
    queue.stop();
    expectError<orvik::exception::QueueStuck>([&] { queue.pop(); }, "Queue stuck due to stop()");
    expectError<orvik::exception::QueueStuck>([&] { queue.push(2); }, "Queue stuck due to stop()");
}

TEST(JobQueue, RefusesBadSizeAndTimeouts)
{
    expectError<orvik::exception::InvalidArgument>([] { JobQueue<int> queue(0); }, "Invalid size[0]");
    JobQueue<int> queue(1);
    // Zero and negative limits are errors and do not mean "do not wait" or "wait forever";
    // NoTimeLimit is the value for unlimited waiting.
    expectError<orvik::exception::Exception>([&] { queue.pop(0); }, "invalid argument: timeout[0]");
    expectError<orvik::exception::Exception>([&] { queue.pop(-5); }, "invalid argument: timeout[-5]");
}

TEST(JobQueue, TimedPopExpiresThroughTheSleepHook)
{
    SleepRecorder sleeps;
    JobQueue<int> queue(1);
    expectError<orvik::exception::Timeout>([&] { queue.pop(300000); },
                                           "waiting for job after timeout expired: [300000] milliseconds");
    // The hook gets the whole time limit, less the little real time that passed meanwhile.
    const auto requested = sleeps.requested();
    // The wait may be split into several sleeps, so the requests are added up. 300000 ms are
    // 300000000 us, and the lower bound leaves 10 s for real time that passed.
    const uint64_t hookedUs = std::accumulate(requested.begin(), requested.end(), uint64_t{0});
    EXPECT_LE(hookedUs, 300000u * 1000u);
    EXPECT_GE(hookedUs, 290000u * 1000u);

    queue.stop();
    // A stopped queue fails with QueueStuck, not Timeout, even when the pop has a time limit.
    expectError<orvik::exception::QueueStuck>([&] { queue.pop(300000); }, "Queue stuck due to stop()");
}

TEST(JobQueue, TimedPopExpiresOnTheRealClock)
{
    JobQueue<int> queue(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(queue.pop(20), orvik::exception::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(JobQueue, UnlimitedPopWaitsForAPush)
{
    JobQueue<int> queue(1);
    // The pop needs its own thread because it blocks. Still being unfinished after 20 ms shows
    // that it waits for a job and does not fail on an empty queue.
    auto taken = std::async(std::launch::async, [&] { return queue.pop(NoTimeLimit); });
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    queue.push(7);
    EXPECT_EQ(taken.get(), 7);
}

TEST(JobQueue, LockHoldsPushersBackAndRefusesFinish)
{
    JobQueue<int> queue(2);
    queue.lockFlush(0);
    expectError<orvik::exception::Exception>([&] { queue.finish(); }, "finish() while being locked");
    // While the queue is locked, push() waits although there is room for two jobs, and finish()
    // throws. The push goes through after unlock().
    auto pushed = std::async(std::launch::async, [&] { queue.push(1); });
    EXPECT_EQ(pushed.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    queue.unlock();
    pushed.get();
    EXPECT_EQ(queue.length(), 1u);
}

TEST(WorkerPool, FullQueueBlocksThePusherUntilAWorkerTakesAJob)
{
    Gate gate;
    std::atomic<int> started{0};
    WorkerPool<int> pool(2, 1, [&](int&&, int) {
        ++started;
        gate.wait();
    });
    pool.exec(1);
    pool.exec(2);
    // Both workers must hold a job before the third is pushed. It then takes the single queue
    // slot, which leaves the fourth without room: 2 held + 1 queued.
    ASSERT_TRUE(eventually([&] { return started == 2; }, kGiveUp));
    pool.exec(3);
    auto fourth = std::async(std::launch::async, [&] { pool.exec(4); });
    EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    // Has to come before the waits below: with the gate closed no worker returns for the queued
    // job, and the fourth exec() would stay blocked.
    gate.open();
    fourth.get();
    EXPECT_EQ(pool.join(), 0u);
    EXPECT_EQ(pool.getDoneJob(), 4u);
}

TEST(WorkerPool, JoinReturnsAfterEveryQueuedJobRan)
{
    std::atomic<int> sum{0};
    WorkerPool<int> pool(4, 200, [&](int&& job, int) { sum += job; });
    for (int job = 1; job <= 200; ++job) {
        pool.exec(job);
    }
    pool.join();
    // 1 + 2 + ... + 200 = 20100, so a job that was lost or run twice would change the sum.
    EXPECT_EQ(sum, 200 * 201 / 2);
    const auto perThread = pool.getThreadPerformance();
    ASSERT_EQ(perThread.size(), 4u);
    // How the jobs spread over the four threads depends on scheduling; just their total is fixed.
    EXPECT_EQ(std::accumulate(perThread.begin(), perThread.end(), uint64_t{0}), 200u);
    expectError<orvik::exception::Exception>([&] { pool.join(); }, "thread has been joined");
}

TEST(WorkerPool, JobFailureStopsTheQueueAndIsRethrownByJoin)
{
    std::atomic<int> ran{0};
    WorkerPool<int> pool(3, 8, [&](int&& job, int) {
        ++ran;
        if (job == 5) {
            throw std::runtime_error("job five failed");
        }
    });
    // The failing job is pushed last, so none of these exec() calls can meet a queue that it has
    // already stopped.
    for (int job = 1; job <= 5; ++job) {
        pool.exec(job);
    }
    ASSERT_TRUE(eventuallyRefuses(pool, 0));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { pool.join(); }), "job five failed");
    // A join() that rethrew a job's error still counts as the join, so the error is delivered
    // once.
    expectError<orvik::exception::Exception>([&] { pool.join(); }, "thread has been joined");
}

TEST(WorkerPool, CancelAbandonsQueuedJobs)
{
    Gate gate;
    std::promise<void> firstTaken;
    std::atomic<int> ran{0};
    WorkerPool<int> pool(1, 10, [&](int&& job, int) {
        // Job 0 alone may set the promise, since setting it a second time would throw inside the
        // worker.
        if (job == 0) {
            firstTaken.set_value();
        }
        gate.wait();
        ++ran;
    });
    for (int job = 0; job < 5; ++job) {
        pool.exec(job);
    }
    // Only a job the worker holds runs after the cancel; the others are still queued.
    firstTaken.get_future().wait();
    // Runs on another thread so that this one stays free to open the gate. The gate opens after
    // the queue refuses jobs, so the worker finds it stopped when it returns for job 1.
    auto cancelled = std::async(std::launch::async, [&] { pool.cancel(); });
    ASSERT_TRUE(eventuallyRefuses(pool, 9));
    gate.open();
    cancelled.get();
    // Just the held job 0 ran. Jobs 1 to 4 were abandoned, as were any offers of job 9 accepted
    // before the stop.
    EXPECT_EQ(ran, 1);
    expectError<orvik::exception::Exception>([&] { pool.join(); }, "thread has been joined");
}

TEST(WorkerPool, IdleWatchdogWithoutCallbackEndsThePoolWithTimeout)
{
    SleepRecorder sleeps;
    WorkerPool<int> pool(
        3, 4, [](int&&, int) {}, 100, nullptr, false);
    // With no callback, the idle timeout stops the queue by itself. The Timeout raised on the
    // worker's side reaches the caller through join().
    ASSERT_TRUE(eventuallyRefuses(pool, 0));
    expectError<orvik::exception::Timeout>([&] { pool.join(); }, "Not specify timeout callback, just throw Timeout");
    EXPECT_FALSE(sleeps.requested().empty());
}

TEST(WorkerPool, IdleWatchdogCallsItsCallbackAndWorkersKeepWaiting)
{
    SleepRecorder sleeps;
    std::atomic<int> fired{0};
    std::atomic<int> ran{0};
    WorkerPool<int> pool(
        2, 4, [&](int&&, int) { ++ran; }, 100, [&] { ++fired; }, false);
    // Several firings show that a worker goes back to waiting after its callback; the job pushed
    // next must still be run.
    ASSERT_TRUE(eventually([&] { return fired >= 3; }, kGiveUp));
    pool.exec(1);
    EXPECT_EQ(pool.join(), 0u);
    EXPECT_EQ(ran, 1);
}

TEST(WorkerPool, IdleWatchdogOnTheRealClock)
{
    // Declared before the pool, so it is destroyed after it; the workers call back into this
    // counter for as long as the pool lives.
    std::atomic<int> fired{0};
    WorkerPool<int> pool(
        1, 1, [](int&&, int) {}, 10, [&] { ++fired; }, false);
    ASSERT_TRUE(eventually([&] { return fired >= 2; }, kGiveUp));
    pool.join();
}

TEST(WorkerPool, StoresBelongOneToEachWorker)
{
    std::list<std::unique_ptr<int>> wrongCount;
    for (int i = 0; i < 3; ++i) {
        wrongCount.push_back(std::make_unique<int>(i));
    }
    // The list is moved into the pool's constructor, so this lambda is good for one call.
    auto build = [&] {
        WorkerPoolAdv<int, int> pool(
            2, 1, [](int&&, int*, int) {}, std::move(wrongCount), NoTimeLimit, nullptr, false);
        pool.join();
    };
    expectError<orvik::exception::InvalidArgument>(build, "threadNum[2], storeList[3]");
    // A pool without workers is refused too, although the counts of threads and stores agree at
    // zero.
    expectError<orvik::exception::InvalidArgument>([] { WorkerPool<int> pool(0, 1, [](int&&, int) {}); },
                                                   "threadNum[0], storeList[0]");
    expectError<orvik::exception::InvalidArgument>([] { WorkerPool<int> pool(1, 1, nullptr); },
                                                   "null function pointer");

    std::list<std::unique_ptr<int>> stores;
    for (int i = 0; i < 3; ++i) {
        // Store i holds 100 + i and worker t expects 100 + t, so worker 2 must see 102. This ties
        // the order of the list to the worker index.
        stores.push_back(std::make_unique<int>(100 + i));
    }
    std::atomic<bool> mismatch{false};
    WorkerPoolAdv<int, int> pool(
        3, 16, [&](int&&, int* store, int t) { mismatch = mismatch || store == nullptr || *store != 100 + t; },
        std::move(stores), NoTimeLimit, nullptr, false);
    for (int job = 0; job < 30; ++job) {
        pool.exec(job);
    }
    pool.join();
    EXPECT_FALSE(mismatch);

    std::atomic<bool> storeGiven{false};
    // An empty list is allowed and differs from a wrong count: every worker then gets a null store
    // pointer.
    WorkerPoolAdv<int, int> bare(
        2, 4, [&](int&&, int* store, int) { storeGiven = storeGiven || store; }, {}, NoTimeLimit, nullptr, false);
    bare.exec(1);
    bare.exec(2);
    bare.join();
    EXPECT_FALSE(storeGiven);
}

TEST(WorkerPool, ProfilingMeasuresBusyTime)
{
    // Four jobs of 15 ms make 60 ms of work, or 30 ms per worker when split evenly; the limit of
    // 25 lies a little below that. Without the last argument nothing is measured and join()
    // returns 0, as the plain pool shows.
    WorkerPool<int> profiled(
        2, 4, [](int&&, int) { std::this_thread::sleep_for(std::chrono::milliseconds(15)); }, true);
    for (int job = 0; job < 4; ++job) {
        profiled.exec(job);
    }
    EXPECT_GE(profiled.join(), 25u);

    WorkerPool<int> plain(2, 4, [](int&&, int) {});
    plain.exec(1);
    EXPECT_EQ(plain.join(), 0u);
}

TEST(WorkerPool, LockFlushWaitsForTakenWork)
{
    std::atomic<int> ran{0};
    WorkerPool<int> pool(2, 8, [&](int&&, int) { ++ran; });
    for (int job = 0; job < 6; ++job) {
        pool.exec(job);
    }
    // Returns once the jobs already pushed are done, so `ran` can be read right after it. The
    // queue stays locked until unlock(), and an exec() before that would block.
    EXPECT_EQ(pool.lockFlush(), 6u);
    EXPECT_EQ(ran, 6);
    pool.unlock();
    pool.exec(7);
    pool.join();
    EXPECT_EQ(ran, 7);
}

class WorkerPoolLog : public core_test::CoreLogTest {};

TEST_F(WorkerPoolLog, UnjoinedPoolIsLoggedAndJoinedOnDestruction)
{
    std::atomic<int> ran{0};
    {
        // Leaving the scope without join() must still run all eight jobs, with the warning in the
        // log as the only sign. The counter lives outside the scope because workers use it until
        // the destructor ends.
        WorkerPool<int> pool(2, 8, [&](int&&, int) { ++ran; });
        for (int job = 0; job < 8; ++job) {
            pool.exec(job);
        }
    }
    EXPECT_EQ(ran, 8);
    EXPECT_TRUE(_log.contains("Destruct WorkerPool without join()")) << _log.text();
}

TEST_F(WorkerPoolLog, PoolDestroyedWhileAnExceptionPropagatesIsCancelled)
{
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> ran{0};
    // Kept outside the try block together with the gate and the counters, as all of them are still
    // needed while the pool is being unwound.
    std::future<void> opener;
    try {
        WorkerPool<int> pool(1, 8, [&](int&&, int) {
            ++started;
            gate.wait();
            ++ran;
        });
        for (int job = 0; job < 5; ++job) {
            pool.exec(job);
        }
        // The worker must be inside job 0 before the exception is thrown; otherwise the cancel
        // could come before any job was taken and `ran` would be 0.
        eventually([&] { return started == 1; }, kGiveUp);
        // The held job is let go only once the unwinding pool has stopped its queue.
        opener = std::async(std::launch::async, [&] {
            eventuallyRefuses(pool, 0);
            gate.open();
        });
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    opener.get();
    // Unwinding drops the four queued jobs, where ordinary destruction would have run them, and it
    // does not log the warning about a missing join().
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(_log.contains("Destruct WorkerPool without join()"));
}

TEST(JobTimer, CountsOnlyWhileSomeoneRuns)
{
    orvik::JobTimer timer(1);
    timer.pause();
    EXPECT_EQ(timer.getRunningMs(), 0u);
    timer.run();
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    EXPECT_GE(timer.getCurrentRunningMs(), 15u);
    // The open interval shows up in getCurrentRunningMs() alone; getRunningMs() takes it in when
    // pause() closes it.
    EXPECT_EQ(timer.getRunningMs(), 0u);
    timer.pause();
    const uint64_t closed = timer.getRunningMs();
    EXPECT_GE(closed, 15u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // While the timer is paused both readings agree, and the 5 ms slept since then are not
    // counted.
    EXPECT_EQ(timer.getCurrentRunningMs(), closed);
}

} // namespace
