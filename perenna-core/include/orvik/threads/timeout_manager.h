// An idle watchdog that fires a callback when no activity came for a while.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

#include "orvik/threads/wait_clock.h"

namespace orvik {

using TimeoutCB = std::function<void()>;

// Time limit in milliseconds that means waiting without limit.
inline constexpr int64_t NoTimeLimit = std::numeric_limits<int64_t>::min();

// Idle watchdog: every activity resets it; `trigger` fires the callback once the idle interval has
// passed since the last activity or firing. Its clock is the wait clock, so the sleep hook drives it.
// Activities and triggers may come from different threads at once.
class TimeoutManager {
public:
    TimeoutManager(int64_t timeout, TimeoutCB timeoutCB);
    TimeoutManager(const TimeoutManager&) = delete;
    TimeoutManager& operator=(const TimeoutManager&) = delete;

    void reset();
    int64_t getTimeout() const { return _timeout; }
    // Nothing before the interval has passed; then the callback, or Timeout when there is none.
    void trigger();

private:
    // Guards the time of the last activity or firing.
    std::mutex _lock;
    const int64_t _timeout;
    const TimeoutCB _timeoutCB;
    threads::WaitClock::time_point _lastTime;
};

} // namespace orvik
