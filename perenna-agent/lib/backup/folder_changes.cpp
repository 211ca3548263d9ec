#include "folder_changes.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>

#include "orvik/utility"

namespace DedupAgent::Backup {

FolderChanges::FolderChanges(const orvik::Path& file)
    : _name(file.basename().str()), _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (_fd >= 0 && ::inotify_add_watch(_fd, file.dirname().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        ::close(_fd);
        _fd = -1;
    }
}

FolderChanges::~FolderChanges()
{
    if (_fd >= 0) {
        ::close(_fd);
    }
}

bool FolderChanges::readChanges()
{
    bool named = false;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(_fd, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            named = named || (event->len > 0 && _name == event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return named;
}

void FolderChanges::wait(int milliseconds)
{
    if (_fd < 0 || orvik::isSleepHooked()) {
        orvik::msleep(milliseconds);
        return;
    }
    // Other files of the folder changing do not end the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        pollfd changes{_fd, POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (::poll(&changes, 1, static_cast<int>(left)) > 0 && readChanges()) {
            return;
        }
    }
}

} // namespace DedupAgent::Backup
