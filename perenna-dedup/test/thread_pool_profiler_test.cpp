/*
 * Checks how the profiler assigns its fixed number of time slots to threads and adds up their busy
 * time between start and stop. Steps run on separate threads, one after another, so the order of
 * first use is known and slot indexes can be tested. Misuse, such as a stop without a start or too
 * many threads, is checked through the captured log as well as the times.
 */
#include "parallel/thread_pool_profiler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"

namespace {

using DedupAgent::Parallel::ThreadPoolProfiler;
using Millis = std::vector<uint64_t>;

// Runs each step on a thread of its own, one after the other; every thread stays alive until all
// steps are done, so that no thread id is reused.
void onDistinctThreads(const std::vector<std::function<void()>>& steps)
{
    std::latch allDone(1);
    std::vector<std::thread> threads;
    for (const auto& step : steps) {
        std::promise<void> stepDone;
        threads.emplace_back([&step, &stepDone, &allDone] {
            step();
            stepDone.set_value();
            allDone.wait();
        });
        // Waiting here keeps the steps strictly in sequence, so step i is also the i-th thread to
        // use the profiler.
        stepDone.get_future().wait();
    }
    // Must come before the joins, as every thread waits on the latch and would never finish.
    allDone.count_down();
    for (auto& thread : threads) {
        thread.join();
    }
}

class ThreadPoolProfilerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(log.ready()); }

    palisor::testing::CapturedLog<Logger> log{Logger::DEFAULT_FLAG};
};

TEST_F(ThreadPoolProfilerTest, AFreshPoolHasOneZeroPerThread)
{
    EXPECT_EQ(ThreadPoolProfiler(4).getRunningMilliSeconds(), (Millis{0, 0, 0, 0}));
}

TEST_F(ThreadPoolProfilerTest, SlotsFollowTheOrderOfFirstUseAndCountWholeMilliseconds)
{
    ThreadPoolProfiler profiler(2);
    onDistinctThreads({[&] {
                           profiler.start();
                           profiler.stop();
                       },
                       [&] {
                           profiler.start();
                           std::this_thread::sleep_for(std::chrono::microseconds(2500));
                           profiler.stop();
                       }});
    const Millis times = profiler.getRunningMilliSeconds();
    EXPECT_EQ(times[0], 0u);
    // A sleep of 2500 microseconds is at least 2 whole milliseconds. The upper bound would catch a
    // total kept in microseconds, which would be 2500 or more.
    EXPECT_GE(times[1], 2u);
    EXPECT_LT(times[1], 1000u);
}

TEST_F(ThreadPoolProfilerTest, AStopWithoutStartChangesNothing)
{
    ThreadPoolProfiler profiler(1);
    profiler.stop();
    EXPECT_EQ(profiler.getRunningMilliSeconds(), Millis{0});
    EXPECT_TRUE(log.contains("stop profile without start"));
}

TEST_F(ThreadPoolProfilerTest, ASecondStartRestartsTheBusyPeriod)
{
    ThreadPoolProfiler profiler(1);
    profiler.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    profiler.start();
    profiler.stop();
    // Had the first start still counted, the total would include the sleep and reach 5.
    EXPECT_LT(profiler.getRunningMilliSeconds()[0], 5u);
}

TEST_F(ThreadPoolProfilerTest, AThreadBeyondTheSlotsIsLoggedNotThrown)
{
    ThreadPoolProfiler profiler(2);
    const auto run = [&] {
        profiler.start();
        profiler.stop();
    };
    // The first two threads are still alive and hold both slots when the third one starts.
    onDistinctThreads({run, run, run});
    EXPECT_EQ(profiler.getRunningMilliSeconds().size(), 2u);
    EXPECT_TRUE(log.contains("start profile without stop ["));
}

TEST_F(ThreadPoolProfilerTest, ALeftThreadsSlotKeepsItsTotalAndGoesToTheNextNewThread)
{
    ThreadPoolProfiler profiler(1);
    const auto busy = [&] {
        profiler.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        profiler.stop();
    };
    onDistinctThreads({[&] {
                           busy();
                           profiler.leave();
                       },
                       busy});
    // Two busy periods of at least 3 ms add up in the single slot, which shows that leave frees
    // the slot without clearing its total.
    EXPECT_GE(profiler.getRunningMilliSeconds()[0], 6u);
    EXPECT_FALSE(log.contains("start profile without stop")) << "the second thread found a slot";
}

} // namespace
