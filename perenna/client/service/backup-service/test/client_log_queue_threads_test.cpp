// A push into the client log queue wakes the log-report handler's wait well before its one-second bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "queues/client_log_queue.h"
#include "state/thread_signals.h"

namespace {

TEST(ClientLogQueueThreads, PushWakesTheLogReportWaiter)
{
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> woken{false};
    std::atomic<bool> waiting{false};
    Clock::duration waited{};
    std::thread handler([&] {
        waiting = true;
        const auto start = Clock::now();
        ThreadSignals::instance().waitLogReport();
        waited = Clock::now() - start;
        woken = true;
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    // A notification sent before the handler waits is lost, so push until it has woken.
    while (!woken) {
        ClientLogQueue::instance().pushActivityLog(ClientLog{});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    handler.join();
    EXPECT_LT(waited, std::chrono::milliseconds(500));
    std::list<ClientLog> taken;
    ClientLogQueue::instance().takeActivityLogs(taken);
    EXPECT_FALSE(taken.empty());
}

} // namespace
