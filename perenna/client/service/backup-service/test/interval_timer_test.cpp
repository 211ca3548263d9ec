// Work at most once per wall-clock period, periods aligned to the epoch, on the service's settable wall clock.
#include <gtest/gtest.h>

#include "orvik/threads/wall_clock.h"
#include "threads/interval_timer.h"

namespace {

using orvik::threads::WallClock;

class IntervalTimerTest : public ::testing::Test {
protected:
    void TearDown() override { orvik::threads::setWallClock(std::nullopt); }

    static void at(int64_t seconds)
    {
        orvik::threads::setWallClock(WallClock::time_point(std::chrono::seconds(seconds)));
    }
};

TEST_F(IntervalTimerTest, OncePerMinuteFromTheEpoch)
{
    IntervalTimer timer(60);
    std::vector<int64_t> due;
    for (int64_t now = 6'000'030; now < 6'000'030 + 180; ++now) {
        at(now);
        if (timer.isDue()) {
            due.push_back(now);
        }
    }
    EXPECT_EQ(due, (std::vector<int64_t>{6'000'030, 6'000'060, 6'000'120, 6'000'180}))
        << "the first call, then the first call of each whole minute";
}

TEST_F(IntervalTimerTest, ResetClockSetBackAndZeroPeriod)
{
    IntervalTimer timer(60);
    at(6'000'010);
    EXPECT_TRUE(timer.isDue());
    EXPECT_FALSE(timer.isDue());
    timer.reset();
    EXPECT_TRUE(timer.isDue()) << "reset makes the next call due";

    at(5'000'000);
    EXPECT_TRUE(timer.isDue()) << "a clock set back before the window";
    at(5'000'030);
    EXPECT_FALSE(timer.isDue()) << "the window moved to the clock's minute";

    IntervalTimer always(0);
    EXPECT_TRUE(always.isDue());
    EXPECT_TRUE(always.isDue());
}

} // namespace
