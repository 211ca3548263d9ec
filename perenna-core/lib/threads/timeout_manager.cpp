#include "orvik/threads/timeout_manager.h"

#include <chrono>
#include <utility>

#include "orvik/exception/throw.h"

namespace orvik {

TimeoutManager::TimeoutManager(int64_t timeout, TimeoutCB timeoutCB)
    : _timeout(timeout), _timeoutCB(std::move(timeoutCB)), _lastTime(threads::waitClockNow())
{}

void TimeoutManager::reset()
{
    std::lock_guard guard(_lock);
    _lastTime = threads::waitClockNow();
}

void TimeoutManager::trigger()
{
    {
        std::lock_guard guard(_lock);
        const auto now = threads::waitClockNow();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - _lastTime).count() < _timeout) {
            return;
        }
        _lastTime = now;
    }
    if (!_timeoutCB) {
        ORVIK_THROW(orvik::exception::Timeout, "Not specify timeout callback, just throw Timeout");
    }
    _timeoutCB();
}

} // namespace orvik
