#include <kst-utils/platform/linux/signal.h>

#include <sys/prctl.h>

#include <csignal>

namespace KSTUtils {

Signal::Signal(pid_t starter)
{
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The kernel only signals a parent death that happens after the call above.
    if (::getppid() != starter) {
        ::raise(SIGTERM);
    }
}

void Signal::registerHandler(int signum, void (*handler)(int))
{
    ::signal(signum, handler);
}

void Signal::clean() {}

} // namespace KSTUtils
