// A run of failed long polls: the wait before the next poll, a second after the first failure and doubling up to a
// minute, and which failures are logged (FailureRun). The first poll that reaches the server ends it, so that an
// appliance that is away is neither hammered nor allowed to fill the log.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "event-handlers/failure_run.h"
#include "orvik/threads/wait_clock.h"

class PollFailures {
public:
    static constexpr std::chrono::seconds kFirstWait{1};
    static constexpr std::chrono::seconds kLongestWait{60};

    using Run = FailureRun::Run;

    // Whether the next failure's lines are logged, those of its requests and its connection test included.
    bool logsNext() const { return _run.logsNext(); }

    // Counts a failure at `now`; returns how long after it the next poll goes.
    std::chrono::seconds add(orvik::threads::WaitClock::time_point now)
    {
        // Capped before shifting, so a run of any length stays at the longest wait.
        const int doublings = std::min(_run.add(now) - 1, 6);
        return std::min(kFirstWait * (1 << doublings), kLongestWait);
    }

    std::optional<Run> end(orvik::threads::WaitClock::time_point now) { return _run.end(now); }

private:
    FailureRun _run;
};
