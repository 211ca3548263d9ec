// The clock of timed waits, which the sleep hook moves on in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace orvik::threads {

// The monotonic clock of timed waits in the job queue and the idle watchdog. While a hook replaces
// the core sleep, a timed wait hands its time to the hook and this clock moves on by as much, so
// time-outs come about in a test without waiting for them.
using WaitClock = std::chrono::steady_clock;

WaitClock::time_point waitClockNow();

// Waits on `cv` until `done()` holds or the wait clock reaches `deadline`; returns `done()`. Held
// `lock` is released while waiting, as with the standard waits.
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, WaitClock::time_point deadline,
               const std::function<bool()>& done);

} // namespace orvik::threads
