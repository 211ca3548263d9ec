#include "orvik/threads/wall_clock.h"

#include <gtest/gtest.h>

using orvik::threads::WallClock;

namespace {

// Returns the clock to the system clock whatever the test did.
struct WallClockRestore {
    ~WallClockRestore() { orvik::threads::setWallClock(std::nullopt); }
};

// The system clock may step a little between two readings; hours of difference mean another clock.
bool nearSystemClock(WallClock::time_point time)
{
    const auto distance = time - WallClock::now();
    return distance < std::chrono::seconds(5) && distance > -std::chrono::seconds(5);
}

} // namespace

TEST(WallClockTest, FixedMovedAndReleased)
{
    const WallClockRestore restore;
    EXPECT_TRUE(nearSystemClock(orvik::threads::wallClockNow()));
    orvik::threads::advanceWallClock(std::chrono::hours(5));
    EXPECT_TRUE(nearSystemClock(orvik::threads::wallClockNow())) << "the system clock is never moved";

    const WallClock::time_point fixed{std::chrono::seconds(1800000000) + std::chrono::milliseconds(700)};
    orvik::threads::setWallClock(fixed);
    EXPECT_EQ(orvik::threads::wallClockNow(), fixed);
    EXPECT_EQ(orvik::threads::wallClockSeconds(), 1800000000);
    orvik::threads::advanceWallClock(std::chrono::milliseconds(300));
    EXPECT_EQ(orvik::threads::wallClockSeconds(), 1800000001);
    orvik::threads::advanceWallClock(-std::chrono::seconds(2));
    EXPECT_EQ(orvik::threads::wallClockSeconds(), 1799999999);

    orvik::threads::setWallClock(std::nullopt);
    EXPECT_TRUE(nearSystemClock(orvik::threads::wallClockNow()));
}
