// A run of failed tries of a call that goes again until the server answers, and which failures are logged, the first
// five in a row. The first try that reaches the server ends it with one line that tells how long it lasted, so that an
// appliance that is away cannot fill the log.
#pragma once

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

    // The closing line, logged under `component`: "<reached> again after <n> failed <tries> in <s> s", where `reached`
    // names the call and its server ("Long poll reached the notify server") and `tries` its tries ("polls").
    FailureRun(const char* component, const char* reached, const char* tries)
        : _component(component), _reached(reached), _tries(tries)
    {}

    // Whether the next failure's lines are logged, those of its requests included: not past the first five, nor while
    // the long poll finds the server away, its own run then speaking for every call.
    bool logsNext() const;

    // Counts a failure at `now`; returns the failures of the run so far. The run is timed on the monotonic clock, so
    // that a wall clock set back meanwhile cannot shorten it.
    int add(orvik::threads::WaitClock::time_point now);

    // A try reached the server at `now`: the run of failures it ends, if there was one, which its closing line tells.
    std::optional<Run> end(orvik::threads::WaitClock::time_point now);

private:
    const char* _component;
    const char* _reached;
    const char* _tries;
    int _failures = 0;
    orvik::threads::WaitClock::time_point _start;
};
