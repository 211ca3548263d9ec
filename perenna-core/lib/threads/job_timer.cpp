#include "orvik/threads/job_timer.h"

#include "orvik/utility"

namespace orvik {

namespace {

constexpr uint64_t NanosPerSecond = 1000000000;
constexpr uint64_t NanosPerMs = 1000000;

uint64_t wallNanos()
{
    const timespec now = orvik::getSystemTimestamp();
    return static_cast<uint64_t>(now.tv_sec) * NanosPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

} // namespace

void JobTimer::pause()
{
    std::lock_guard guard(_lock);
    if (_cnt > 0) {
        --_cnt;
    }
    if (_cnt == 0 && _step != 0) {
        const uint64_t now = wallNanos();
        if (now > _step) {
            _run += now - _step;
        }
        _step = 0;
    }
}

void JobTimer::run()
{
    std::lock_guard guard(_lock);
    ++_cnt;
    if (_step == 0) {
        _step = wallNanos();
    }
}

uint64_t JobTimer::getRunningMs()
{
    std::lock_guard guard(_lock);
    return _run / NanosPerMs;
}

uint64_t JobTimer::getCurrentRunningMs()
{
    std::lock_guard guard(_lock);
    uint64_t total = _run;
    if (_step != 0) {
        const uint64_t now = wallNanos();
        if (now > _step) {
            total += now - _step;
        }
    }
    return total / NanosPerMs;
}

} // namespace orvik
