// A run of failed tries of a call that is tried again until the server answers, and which failures are logged, the
// first five in a row. The first try that reaches the server ends it, and one line then tells how long it lasted, so
// that an appliance that is away cannot fill the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "orvik/threads/wait_clock.h"

class FailureRun {
public:
    static constexpr int kLogged = 5;

    struct Run {
        int failures = 0;
        int64_t seconds = 0;
    };

    // Whether the next failure's lines are logged, those of its requests included.
    bool logsNext() const { return _failures < kLogged; }

    // Counts a failure at `now`; returns the failures of the run so far. The run is timed on the monotonic clock, so
    // that a wall clock set back meanwhile cannot shorten it.
    int add(orvik::threads::WaitClock::time_point now)
    {
        if (_failures == 0) {
            _start = now;
        }
        return ++_failures;
    }

    // A try reached the server at `now`: the run of failures it ends, if there was one.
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
