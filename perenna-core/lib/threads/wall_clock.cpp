#include "orvik/threads/wall_clock.h"

#include <atomic>
#include <limits>

namespace orvik::threads {

namespace {

constexpr int64_t kSystemClock = std::numeric_limits<int64_t>::min();

// Microseconds since the epoch of a fixed clock, or kSystemClock.
std::atomic<int64_t> fixedMicroseconds{kSystemClock};

} // namespace

WallClock::time_point wallClockNow()
{
    const int64_t fixed = fixedMicroseconds.load();
    if (fixed == kSystemClock) {
        return WallClock::now();
    }
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::microseconds(fixed)));
}

int64_t wallClockSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(wallClockNow().time_since_epoch()).count();
}

void setWallClock(std::optional<WallClock::time_point> time)
{
    fixedMicroseconds =
        time ? std::chrono::duration_cast<std::chrono::microseconds>(time->time_since_epoch()).count() : kSystemClock;
}

void advanceWallClock(WallClock::duration step)
{
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(step).count();
    int64_t fixed = fixedMicroseconds.load();
    while (fixed != kSystemClock && !fixedMicroseconds.compare_exchange_weak(fixed, fixed + micros)) {
    }
}

} // namespace orvik::threads
