#include "scoped_resource/scoped_signal_mask.h"

#include <pthread.h>

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"

namespace orvik {

ScopedSignalMask::ScopedSignalMask(const std::initializer_list<int>& signals)
{
    sigset_t none;
    ::sigemptyset(&none);
    if (::pthread_sigmask(SIG_BLOCK, &none, &_oldMask) != 0) {
        ORVIK_THROW(orvik::exception::Exception, "failed to get old signal mask");
    }
    ::sigemptyset(&_newMask);
    for (const int signal : signals) {
        ::sigaddset(&_newMask, signal);
    }
    if (::pthread_sigmask(SIG_SETMASK, &_newMask, nullptr) != 0) {
        ORVIK_THROW(orvik::exception::Exception, "failed to set blocked signal mask");
    }
}

ScopedSignalMask::~ScopedSignalMask()
{
    try {
        resetMask();
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "~SignalMaskDtor");
    }
}

void ScopedSignalMask::resetMask()
{
    if (::pthread_sigmask(SIG_SETMASK, &_oldMask, nullptr) != 0) {
        ORVIK_THROW(orvik::exception::Exception, "failed to reset signal mask");
    }
}

} // namespace orvik
