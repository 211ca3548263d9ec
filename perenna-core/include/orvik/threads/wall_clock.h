// The wall clock of the service: calendar time for schedules, progress rates and time stamps. Tests fix and move
// it instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvik::threads {

using WallClock = std::chrono::system_clock;

WallClock::time_point wallClockNow();
// Whole seconds since the epoch of wallClockNow().
int64_t wallClockSeconds();

// Fixes the clock at `time`; nullopt returns it to the system clock. Safe against concurrent readers.
void setWallClock(std::optional<WallClock::time_point> time);
// Moves a fixed clock on by `step`; the system clock is not affected.
void advanceWallClock(WallClock::duration step);

} // namespace orvik::threads
