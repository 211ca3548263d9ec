/*
 * Remembers where the last reported period began and answers true once the clock has left it in
 * either direction.
 */
#include "threads/interval_timer.h"

#include "orvik/threads/wall_clock.h"

bool IntervalTimer::isDue()
{
    if (_interval == 0) {
        return true;
    }
    const int64_t now = orvik::threads::wallClockSeconds();
    if (now < 0) {
        return true;
    }
    if (_windowStart <= now && now < _windowStart + _interval) {
        return false;
    }
    // With a period of 60, 125 becomes 120, so the next true comes at 180.
    _windowStart = now - now % _interval;
    return true;
}
