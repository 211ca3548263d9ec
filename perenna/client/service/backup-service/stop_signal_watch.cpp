#include "stop_signal_watch.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace {

// The write end of the watching pipe; -1 while no watcher runs.
std::atomic<int> wakeEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads it");

} // namespace

StopSignalWatch::StopSignalWatch(std::function<void()> onStop) : _onStop(std::move(onStop))
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ::syslog(LOG_ERR, "failed to create the stop signal's pipe (%d)\n", errno);
        return;
    }
    _readEnd = ends[0];
    _writeEnd = ends[1];
    ::fcntl(_writeEnd, F_SETFL, O_NONBLOCK);
    _thread = std::thread(&StopSignalWatch::watch, this);
    wakeEnd.store(_writeEnd);
}

StopSignalWatch::~StopSignalWatch()
{
    wakeEnd.store(-1);
    // The closed write end ends the thread's read.
    if (_writeEnd >= 0) {
        ::close(_writeEnd);
    }
    if (_thread.joinable()) {
        _thread.join();
    }
    if (_readEnd >= 0) {
        ::close(_readEnd);
    }
}

void StopSignalWatch::notify() noexcept
{
    const int saved = errno;
    if (const int fd = wakeEnd.load(); fd >= 0) {
        const char wake = 's';
        // Never blocks: a full pipe already holds a wake-up.
        while (::write(fd, &wake, 1) < 0 && errno == EINTR) {
        }
    }
    errno = saved;
}

void StopSignalWatch::watch()
{
    bool stopped = false;
    for (;;) {
        char wake = 0;
        const ssize_t got = ::read(_readEnd, &wake, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        if (!stopped) {
            stopped = true;
            _onStop();
        }
    }
}
