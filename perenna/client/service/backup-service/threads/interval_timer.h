// Lets a polling loop do its work at most once per period of wall-clock time, periods aligned to whole multiples of
// the period since the epoch.
#pragma once

#include <cstdint>

class IntervalTimer {
public:
    explicit IntervalTimer(int seconds) : _interval(seconds) {}

    // True at the first call in each period (always with a zero period); moves the window then.
    bool isDue();
    // The next isDue() returns true.
    void reset() { _windowStart = 0; }

private:
    int64_t _interval;
    int64_t _windowStart = 0;
};
