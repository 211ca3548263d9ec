// Turns of a retry loop that is woken about once a second: after n failures in a row the next attempt waits for 2^n
// wake-ups, at most 2048; a success brings it back to every wake-up.
#pragma once

#include <algorithm>

class DoublingBackoff {
public:
    // True when this wake-up is the one to try; otherwise it only counts.
    bool takeTurn()
    {
        if (_tick < _interval) {
            ++_tick;
            return false;
        }
        return true;
    }
    void record(bool succeeded)
    {
        _interval = succeeded ? 1 : std::min(2 * _interval, kCap);
        _tick = 1;
    }

private:
    static constexpr int kCap = 2048;
    int _tick = 1;
    int _interval = 1;
};
