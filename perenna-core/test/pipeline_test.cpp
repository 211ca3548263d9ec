/*
 * Runs small pipelines whose stages each have their own threads, queue and function, and checks
 * what reaches the far end. exec() moves a job into the first queue, a stage's function hands it
 * on through `next`, and join() waits for the stages, returns one busy time per stage and rethrows
 * the error that broke one. An error thrown in a worker therefore shows up at join(), while the
 * producer sees QueueStuck.
 */
#include "orvik/threads/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/thread_state.h"

namespace {

using orvik::Pipeline;
using palisor::testing::eventually;
using palisor::testing::expectError;
using Job = std::unique_ptr<int>;
using Node = Pipeline<Job>::NodeInfo;
using Enqueue = Pipeline<Job>::Enqueue;

constexpr auto kGiveUp = std::chrono::seconds(20);

Pipeline<Job>::Func forward()
{
    return [](Job&& job, const Enqueue& next, int) { next(std::move(job)); };
}

// Holds waiters until it is opened, and lets later ones through at once. It can be opened only
// once: a second set_value() would throw.
class Gate {
public:
    void open() { _promise.set_value(); }
    void wait() const { _opened.wait(); }

private:
    std::promise<void> _promise;
    std::shared_future<void> _opened = _promise.get_future().share();
};

TEST(Pipeline, JobsPassEveryStageAndAStageOfOneThreadAndQueueOneKeepsOrder)
{
    struct Case {
        uint32_t threads;
        size_t queue;
        bool ordered;
    };
    for (const Case c : {Case{1, 1, true}, Case{4, 8, false}}) {
        std::mutex lock;
        std::vector<int> arrived;
        std::atomic<int> doubled{0};
        Pipeline<Job> pipeline({
            Node(c.threads, c.queue, forward(), false),
            Node(
                c.threads, c.queue,
                [&](Job&& job, const Enqueue& next, int worker) {
                    EXPECT_LT(static_cast<uint32_t>(worker), c.threads);
                    *job *= 2;
                    ++doubled;
                    next(std::move(job));
                },
                false),
            Node(
                c.threads, c.queue,
                [&](Job&& job, const Enqueue&, int) {
                    std::lock_guard guard(lock);
                    arrived.push_back(*job);
                },
                false),
        });
        for (int i = 0; i < 200; ++i) {
            Job job = std::make_unique<int>(i);
            pipeline.exec(job);
            EXPECT_FALSE(job) << "the job is moved into the pipeline";
        }
        // No stage is profiled, so each of the three reports 0. The join also has to come before
        // `arrived` is read without the lock, as the last stage writes to it until then.
        EXPECT_EQ(pipeline.join(), (std::vector<uint64_t>{0, 0, 0}));
        ASSERT_EQ(arrived.size(), 200u);
        EXPECT_EQ(doubled, 200);
        if (c.ordered) {
            for (int i = 0; i < 200; ++i) {
                // With one thread per stage no job can overtake another: job 7 arrives at index 7
                // as 14.
                EXPECT_EQ(arrived[i], 2 * i);
            }
        } else {
            // Four threads may swap jobs, so only loss and doubling are checked: 200 arrivals with
            // 200 different values.
            EXPECT_EQ(std::set<int>(arrived.begin(), arrived.end()).size(), 200u);
        }
        Job late = std::make_unique<int>(1);
        expectError<orvik::exception::Exception>([&] { pipeline.exec(late); }, "Error: push job after finish");
        expectError<orvik::exception::Exception>([&] { pipeline.join(); }, "thread has been joined");
    }
}

TEST(Pipeline, AFailingMiddleStageStopsTheProducerAndJoinRethrowsItsOwnError)
{
    Pipeline<Job> pipeline({
        Node(2, 2, forward(), false),
        Node(
            2, 2,
            [](Job&& job, const Enqueue& next, int) {
                if (*job == 5) {
                    throw std::runtime_error("stage two broke");
                }
                next(std::move(job));
            },
            false),
        Node(
            2, 2, [](Job&&, const Enqueue&, int) {}, false),
    });
    bool stuck = false;
    // Some jobs may still be accepted after the failure on job 5, so the number of the refused one
    // is not fixed; the bound only ends the loop if no refusal comes.
    for (int i = 0; i < 100000 && !stuck; ++i) {
        Job job = std::make_unique<int>(i);
        try {
            pipeline.exec(job);
        } catch (const orvik::exception::QueueStuck&) {
            stuck = true;
        }
    }
    EXPECT_TRUE(stuck) << "the stop travels up to the first queue";
    expectError<std::runtime_error>([&] { pipeline.join(); }, "stage two broke");
}

TEST(Pipeline, TheLastStageHasNoNextStage)
{
    Pipeline<Job> single({Node(
        1, 1, [](Job&& job, const Enqueue& next, int) { next(std::move(job)); }, false)});
    // The only stage is also the last; its call of next() throws in the worker, and the error is
    // kept for join().
    Job job = std::make_unique<int>(1);
    single.exec(job);
    expectError<orvik::exception::Exception>([&] { single.join(); }, "Enqueue at the end of pipeline");

    expectError<orvik::exception::InvalidArgument>([] { Pipeline<Job> empty({}); }, "Empty node list");
    expectError<orvik::exception::InvalidArgument>(
        [] {
            Pipeline<Job> broken({Node(1, 1, forward(), false), Node(0, 1, forward(), false)});
        },
        "threadNum[0], storeList[0]");
}

TEST(Pipeline, CancelReturnsWhileTheLastStageIsStuckInItsBody)
{
    // Both gates are declared before the pipeline, whose workers wait on them, so they outlive it.
    Gate first;
    Gate never;
    std::atomic<int> entered{0};
    Pipeline<Job> pipeline({
        Node(1, 1, forward(), false),
        Node(1, 1, forward(), false),
        Node(
            1, 1,
            [&](Job&&, const Enqueue&, int) {
                // The first job holds the stage until the test lets go; a second would hold it for ever.
                (entered++ == 0 ? first : never).wait();
            },
            false),
    });
    // Six jobs just fit: each of the three stages has one in work and one queued, so exec() can
    // return although the last stage is stuck on the first job.
    for (int i = 0; i < 6; ++i) {
        Job job = std::make_unique<int>(i);
        pipeline.exec(job);
    }
    ASSERT_TRUE(eventually([&] { return entered == 1; }, kGiveUp));
    auto cancelled = std::async(std::launch::async, [&] { pipeline.cancel(); });
    Job job = std::make_unique<int>(9);
    // A refusal shows that the cancel has reached the first queue, and only then is the stage let
    // go. A try that succeeds empties `job`, so the next one sends a null pointer, which no stage
    // here dereferences.
    EXPECT_TRUE(eventually(
        [&] {
            try {
                pipeline.exec(job);
                return false;
            } catch (const orvik::exception::QueueStuck&) {
                return true;
            }
        },
        kGiveUp));
    first.open();
    const bool returned = cancelled.wait_for(kGiveUp) == std::future_status::ready;
    if (!returned) {
        // Frees the stage in a failing run, where the destructor of `cancelled` would otherwise
        // block for ever on the async call.
        never.open();
    }
    EXPECT_TRUE(returned) << "cancel waited for the queued jobs of a stuck last stage";
    EXPECT_EQ(entered, 1);
}

TEST(Pipeline, AnIdleStageFiresItsTimeoutAboutOncePerInterval)
{
    std::atomic<int> fired{0};
    const auto start = std::chrono::steady_clock::now();
    Pipeline<Job> pipeline({
        Node(1, 2, forward(), false),
        Node(
            3, 6, [](Job&&, const Enqueue&, int) {}, 50, [&] { ++fired; }, false),
    });
    ASSERT_TRUE(eventually([&] { return fired >= 3; }, kGiveUp));
    const auto intervals =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() / 50;
    // After 160 ms the division gives 3, so up to 4 callbacks pass; three workers firing
    // separately would make about 9.
    EXPECT_LE(fired, intervals + 1) << "three workers, one callback per interval";
    pipeline.join();

    // Any job would be activity: the stage is left idle until its workers, stopped by the time-out, are gone. A
    // thread of the first pipeline may still be on its way out when counted, so the count may end below it.
    const size_t threadsBefore = palisor::testing::threadCount();
    Pipeline<Job> noCallback({Node(
        2, 2, [](Job&&, const Enqueue&, int) {}, 20, nullptr, false)});
    ASSERT_TRUE(eventually([&] { return palisor::testing::threadCount() <= threadsBefore; }, kGiveUp));
    expectError<orvik::exception::Timeout>([&] { noCallback.join(); }, "");
    // A timeout of 0 passes the constructor and is reported by join().
    Pipeline<Job> zero({Node(
        1, 1, [](Job&&, const Enqueue&, int) {}, 0, nullptr, false)});
    expectError<orvik::exception::Exception>([&] { zero.join(); }, "invalid argument: timeout[0]");
}

TEST(Pipeline, ProfilingStagesReportTheirBusyTime)
{
    Pipeline<Job> pipeline({
        Node(
            1, 2,
            [](Job&& job, const Enqueue& next, int) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                next(std::move(job));
            },
            true),
        Node(
            1, 2, [](Job&&, const Enqueue&, int) {}, false),
    });
    for (int i = 0; i < 4; ++i) {
        Job job = std::make_unique<int>(i);
        pipeline.exec(job);
    }
    const std::vector<uint64_t> busy = pipeline.join();
    ASSERT_EQ(busy.size(), 2u);
    // Four jobs of 10 ms make about 40, so 30 leaves some slack. The second stage runs the same
    // jobs but is not profiled and reports 0.
    EXPECT_GE(busy[0], 30u);
    EXPECT_EQ(busy[1], 0u);
}

} // namespace
