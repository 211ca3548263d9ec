// A run of failed long polls: the wait before the next poll, a second after the first failure and doubling up to a
// minute, and which failures are logged, the first five in a row. The first poll that reaches the server ends it, so
// that an appliance that is away is neither hammered nor allowed to fill the log.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "orvik/threads/wait_clock.h"

class PollFailures {
public:
    static constexpr int kLogged = 5;
    static constexpr std::chrono::seconds kFirstWait{1};
    static constexpr std::chrono::seconds kLongestWait{60};

    struct Run {
        int failures = 0;
        int64_t seconds = 0;
    };

    // Whether the next failure's lines are logged, those of its requests and its connection test included.
    bool logsNext() const { return _failures < kLogged; }

    // Counts a failure at `now`; returns how long after it the next poll goes. The run is timed on the monotonic
    // clock, so that a wall clock set back meanwhile cannot shorten it.
    std::chrono::seconds add(orvik::threads::WaitClock::time_point now)
    {
        if (_failures == 0) {
            _start = now;
        }
        ++_failures;
        // Capped before shifting, so a run of any length stays at the longest wait.
        const int doublings = std::min(_failures - 1, 6);
        return std::min(kFirstWait * (1 << doublings), kLongestWait);
    }

    // A poll reached the server at `now`: the run of failures it ends, if there was one.
    std::optional<Run> end(orvik::threads::WaitClock::time_point now)
    {
        if (_failures == 0) {
            return std::nullopt;
        }
        const Run ended{_failures, std::chrono::duration_cast<std::chrono::seconds>(now - _start).count()};
        _failures = 0;
        return ended;
    }

private:
    int _failures = 0;
    orvik::threads::WaitClock::time_point _start;
};
