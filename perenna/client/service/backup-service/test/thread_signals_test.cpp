// The wake-up signals' bounds on the hooked wait clock, and a notification that comes before the wait.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "orvik/utility"
#include "palisor/testing/sleep_recorder.h"
#include "threads/thread_signals.h"

namespace {

using Recorder = palisor::testing::SleepRecorder<orvik::setSleepHook>;

uint64_t sleptMicroseconds(const Recorder& sleeps)
{
    const std::vector<uint32_t> requested = sleeps.requested();
    return std::accumulate(requested.begin(), requested.end(), uint64_t{0});
}

TEST(ThreadSignals, EachWaitEndsAtItsBoundOnTheWaitClock)
{
    ThreadSignals& signals = ThreadSignals::instance();
    struct Row {
        const char* name;
        void (ThreadSignals::*wait)();
        uint64_t boundMicroseconds;
    } rows[] = {
        {"async worker", &ThreadSignals::waitAsyncWorker, 1000000},
        {"log report", &ThreadSignals::waitLogReport, 1000000},
        {"done-event report", &ThreadSignals::waitDoneEventReport, 1000000},
        {"backup window", &ThreadSignals::waitBackupWindow, 60000000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Recorder sleeps;
        // Takes up a notification that an earlier test left for this signal.
        (signals.*row.wait)();
        const uint64_t before = sleptMicroseconds(sleeps);
        (signals.*row.wait)();
        EXPECT_EQ(sleptMicroseconds(sleeps) - before, row.boundMicroseconds);
    }
}

TEST(ThreadSignals, ANotificationWithoutAWaiterIsKeptForTheNextWait)
{
    ThreadSignals& signals = ThreadSignals::instance();
    const Recorder sleeps;
    signals.notifyBackupWindow();
    signals.notifyBackupWindow();
    signals.waitBackupWindow();
    EXPECT_EQ(sleptMicroseconds(sleeps), 0u) << "the kept notification ends the wait at once";
    signals.waitBackupWindow();
    EXPECT_EQ(sleptMicroseconds(sleeps), 60000000u) << "and it is used up";
}

} // namespace
