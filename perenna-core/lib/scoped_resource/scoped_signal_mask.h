#pragma once

#include <signal.h>

#include <initializer_list>

namespace orvik {

// Makes exactly `signals` the calling thread's blocked set while alive, then restores the previous
// mask. Must be destroyed on the thread that made it.
class ScopedSignalMask {
public:
    ScopedSignalMask(const std::initializer_list<int>& signals);
    ScopedSignalMask(const ScopedSignalMask&) = delete;
    ScopedSignalMask& operator=(const ScopedSignalMask&) = delete;
    ~ScopedSignalMask();

    void resetMask();

private:
    sigset_t _oldMask;
    sigset_t _newMask;
};

} // namespace orvik
