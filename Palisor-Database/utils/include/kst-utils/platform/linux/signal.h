// Signal set-up of the Oracle proxy process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace KSTUtils {

// Signal set-up of the proxy: SIGPIPE ignored, SIGTERM when the process that started it goes away.
class Signal {
public:
    // `starter` is the process that started this one, as `getppid` gave it first thing in `main`; when it is no
    // longer our parent (it ended before the parent-death signal was armed), this process sends itself SIGTERM.
    explicit Signal(pid_t starter);

    // Handlers must do no more than set an abort flag.
    void registerHandler(int signum, void (*handler)(int));
    void clean();
};

} // namespace KSTUtils
