/*
 * Counts failures from the first one after a success; the caller passes the times in, and ending a
 * run resets the count for the next.
 */
#include "state/failure_run.h"

#include <chrono>

#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"

bool FailureRun::logsNext() const
{
    // Tested before the failure is counted: counts 0 to 4 log, the sixth failure does not.
    return _failures < kLogged && !Vyre::ApiService::instance().serverAway();
}

int FailureRun::add(orvik::threads::WaitClock::time_point now)
{
    if (_failures == 0) {
        _start = now;
    }
    return ++_failures;
}

std::optional<FailureRun::Run> FailureRun::end(orvik::threads::WaitClock::time_point now)
{
    if (_failures == 0) {
        return std::nullopt;
    }
    // Whole seconds, cut off: 2.9 s is told as 2.
    const Run ended{_failures, std::chrono::duration_cast<std::chrono::seconds>(now - _start).count()};
    _failures = 0;
    PERENNA_LOG_INFO(_component, "%s again after %d failed %s in %lld s", _reached, ended.failures, _tries,
                     static_cast<long long>(ended.seconds));
    return ended;
}
