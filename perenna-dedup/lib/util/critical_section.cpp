/*
 * Arbitrates one section among three kinds of holder with one mutex and one condition variable. A
 * Guard waits in its constructor until _grantable accepts its kind, then records itself through
 * _grant under the same lock; its destructor undoes that record and wakes the waiters.
 */
#include "util/critical_section.h"

#include <chrono>

#include "orvik/exception/throw.h"

namespace orvik {

bool CriticalSection::_grantable(Lock lock) const
{
    switch (lock) {
    case Lock::Shared:
        return !_blExcl && _pmtCnt == 0;
    case Lock::Exclusive:
        return !_blExcl && _shrCnt == 0 && _pmtCnt == 0;
    // Does not test _pmtCnt, because the request itself is counted there. With two Shared holders
    // and one Preempt waiting, new Shared requests are refused, _shrCnt drains from 2 to 0 and the
    // Preempt enters.
    case Lock::Preempt:
        return !_blExcl && _shrCnt == 0;
    }
    return false;
}

void CriticalSection::_grant(Lock lock)
{
    if (lock == Lock::Shared) {
        ++_shrCnt;
        return;
    }
    _blExcl = true;
    if (lock == Lock::Preempt) {
        --_pmtCnt;
    }
}

CriticalSection::Guard::Guard(Lock lock, int64_t timeoutMs, CriticalSection& section, const std::optional<Hook>& hook)
    : _lock(lock), _section(section), _hook(hook)
{
    std::unique_lock locked(_section._m);
    if (timeoutMs < 0 && timeoutMs != Wait::Perennial) {
        ORVIK_THROW(exception::InvalidArgument, "Bad guard timeout[%ld]", static_cast<long>(timeoutMs));
    }
    // Counted before the wait so that later Shared and Exclusive requests stay behind it, and
    // after the argument check so that a refused call leaves no count.
    if (_lock == Lock::Preempt) {
        ++_section._pmtCnt;
    }
    const auto grantable = [this] { return _section._grantable(_lock); };
    if (timeoutMs == Wait::Perennial) {
        _section._cv.wait(locked, grantable);
    } else {
        // The monotonic clock: a change of the wall clock neither shortens nor extends the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The condition is tested even when the deadline has passed, so a time-out of 0 still
        // takes a free section.
        if (!_section._cv.wait_until(locked, deadline, grantable)) {
            if (_lock == Lock::Preempt) {
                --_section._pmtCnt;
                // Requests held back only by this one may go now.
                _section._cv.notify_all();
            }
            if (_hook && _hook->beforeTimeoutThrown) {
                _hook->beforeTimeoutThrown(_section._pmtCnt, _section._blExcl);
            }
            ORVIK_THROW(exception::Timeout, "timeout");
        }
    }
    _section._grant(_lock);
}

CriticalSection::Guard::~Guard()
{
    {
        std::lock_guard locked(_section._m);
        if (_hook && _hook->beforeGuardRelease) {
            _hook->beforeGuardRelease();
        }
        if (_lock == Lock::Shared) {
            --_section._shrCnt;
        } else {
            _section._blExcl = false;
        }
    }
    // Waiters have different conditions: waking just one could pick a Shared request that a
    // waiting Preempt still holds back, and leave the Preempt asleep.
    _section._cv.notify_all();
}

} // namespace orvik
