#include "orvik/threads/wait_clock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "orvik/utility"

namespace orvik::threads {

namespace {

// Time handed to the sleep hook by timed waits; it only grows, so the clock stays monotonic.
std::atomic<int64_t> hookedMicroseconds{0};

// One hooked sleep is at most this long (the sleep function counts 32-bit microseconds).
constexpr int64_t MaxHookedStepMs = 60 * 1000;

} // namespace

WaitClock::time_point waitClockNow()
{
    return WaitClock::now() + std::chrono::microseconds(hookedMicroseconds.load());
}

bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, WaitClock::time_point deadline,
               const std::function<bool()>& done)
{
    while (!done()) {
        const auto now = waitClockNow();
        if (now >= deadline) {
            return false;
        }
        if (!orvik::isSleepHooked()) {
            cv.wait_for(lock, deadline - now);
            continue;
        }
        const int64_t remainingMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int64_t stepMs = std::clamp<int64_t>(remainingMs, 1, MaxHookedStepMs);
        lock.unlock();
        orvik::msleep(static_cast<int>(stepMs));
        hookedMicroseconds += stepMs * 1000;
        lock.lock();
        // A short real wait keeps a hooked idle loop from spinning and lets wake-ups through.
        cv.wait_for(lock, std::chrono::milliseconds(1), done);
    }
    return true;
}

} // namespace orvik::threads
