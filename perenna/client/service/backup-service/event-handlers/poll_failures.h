// A run of failed long polls: the wait before the next poll, a second after the first failure and doubling up to a
// minute, and which failures are logged (FailureRun). The first poll that reaches the server ends it with one line,
// so that an appliance that is away is neither hammered nor allowed to fill the log.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "orvik/threads/wait_clock.h"
#include "state/failure_run.h"

class PollFailures {
public:
    static constexpr std::chrono::seconds kFirstWait{1};
    static constexpr std::chrono::seconds kLongestWait{60};

    using Run = FailureRun::Run;

    // The closing line is logged under `component`.
    explicit PollFailures(const char* component) : _run(component, "Long poll reached the notify server", "polls") {}

    // Whether the next failure's lines are logged, those of its requests and its connection test included.
    bool logsNext() const { return _run.logsNext(); }

    // Counts a failure at `now`; returns how long after it the next poll goes.
    std::chrono::seconds add(orvik::threads::WaitClock::time_point now)
    {
        // Capped before shifting, so a run of any length stays at the longest wait.
        const int doublings = std::min(_run.add(now) - 1, 6);
        return std::min(kFirstWait * (1 << doublings), kLongestWait);
    }

    // A poll reached the server at `now`: the run it ends, if there was one, which its closing line tells.
    std::optional<Run> end(orvik::threads::WaitClock::time_point now) { return _run.end(now); }

private:
    FailureRun _run;
};
