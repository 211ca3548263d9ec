// The wake-up signals of the background threads: each wait ends at its bound on the core's wait clock (a minute for
// the backup window, a second for the others), and a notification ends it early.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "orvik/threads/wait_clock.h"
#include "orvik/utility"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/thread_state.h"
#include "state/thread_signals.h"

namespace {

using namespace std::chrono_literals;

struct SignalCase {
    const char* name;
    void (ThreadSignals::*wait)();
    void (ThreadSignals::*notify)();
    std::chrono::milliseconds bound;
};

const SignalCase kSignals[] = {
    {"async worker", &ThreadSignals::waitAsyncWorker, &ThreadSignals::notifyAsyncWorker, 1000ms},
    {"log report", &ThreadSignals::waitLogReport, &ThreadSignals::notifyLogReport, 1000ms},
    {"done-event report", &ThreadSignals::waitDoneEventReport, &ThreadSignals::notifyDoneEventReport, 1000ms},
    {"backup window", &ThreadSignals::waitBackupWindow, &ThreadSignals::notifyBackupWindow, 60000ms},
};

ThreadSignals& signals()
{
    return ThreadSignals::instance();
}

// Runs `wait` on a thread and calls `notify` until it has returned (a notification before the wait is lost); the
// real time the wait took.
std::chrono::steady_clock::duration wakeWith(const std::function<void()>& wait, const std::function<void()>& notify)
{
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        wait();
        woken = true;
    });
    const auto start = std::chrono::steady_clock::now();
    while (!woken) {
        notify();
        std::this_thread::sleep_for(1ms);
    }
    waiter.join();
    return std::chrono::steady_clock::now() - start;
}

TEST(ThreadSignalsTest, AWaitNobodyEndsLastsItsBoundOnTheWaitClock)
{
    for (const SignalCase& signal : kSignals) {
        SCOPED_TRACE(signal.name);
        palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
        const auto realStart = std::chrono::steady_clock::now();
        const auto start = orvik::threads::waitClockNow();
        (signals().*signal.wait)();
        EXPECT_GE(orvik::threads::waitClockNow() - start, signal.bound);
        const std::vector<uint32_t> requested = sleeps.requested();
        EXPECT_EQ(std::accumulate(requested.begin(), requested.end(), uint64_t{0}),
                  static_cast<uint64_t>(std::chrono::microseconds(signal.bound).count()));
        EXPECT_LT(std::chrono::steady_clock::now() - realStart, 500ms) << "the bound passed without waiting";
    }
}

TEST(ThreadSignalsTest, ANotificationEndsTheWaitOfItsSignalEarly)
{
    for (const SignalCase& signal : kSignals) {
        SCOPED_TRACE(signal.name);
        const auto took = wakeWith([&] { (signals().*signal.wait)(); }, [&] { (signals().*signal.notify)(); });
        EXPECT_LT(took, signal.bound / 2);
    }
}

TEST(ThreadSignalsTest, NotifyAllEndsEveryWait)
{
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 3; ++round) {
        waiters.emplace_back([&] {
            signals().waitBackupWindow();
            ++woken;
        });
    }
    while (woken < 3) {
        signals().notifyAll();
        std::this_thread::sleep_for(1ms);
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ThreadSignalsTest, TheBackupWindowWaitEndsOnceItsStopHoldsAndOnTheNotificationAfterTheStop)
{
    // Raised before the wait: not waited out.
    const auto start = std::chrono::steady_clock::now();
    signals().waitBackupWindow([] { return true; });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    // Raised while it waits, then notified once, as the service's stop does.
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::atomic<pid_t> waiterTid{0};
    std::thread waiter([&] {
        waiterTid = palisor::testing::currentThreadId();
        signals().waitBackupWindow([&] { return stop.load(); });
        ended = true;
    });
    EXPECT_TRUE(palisor::testing::reachesItsWait(waiterTid)) << "the waiter never reached its wait";
    EXPECT_FALSE(ended.load()) << "the wait ended before the stop";
    const auto notified = std::chrono::steady_clock::now();
    stop = true;
    signals().notifyAll();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - notified, 30s);
}

} // namespace
