#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <utility>

#include "orvik/logger.h"

namespace orvik {

// An accepted descriptor waiting for or held by a worker; closed when dropped, so connections
// still queued when a server stops are closed unserved. Counted in `open` while it lives, so that
// its listener keeps to its connection cap.
class AcceptedConnection {
public:
    explicit AcceptedConnection(int fd, std::atomic<size_t>* open = nullptr) : _fd(fd), _open(open)
    {
        if (_open != nullptr) {
            ++*_open;
        }
    }
    AcceptedConnection(AcceptedConnection&& other) noexcept
        : _fd(std::exchange(other._fd, -1)), _open(std::exchange(other._open, nullptr))
    {}
    AcceptedConnection& operator=(AcceptedConnection&& other) noexcept
    {
        std::swap(_fd, other._fd);
        std::swap(_open, other._open);
        return *this;
    }
    AcceptedConnection(const AcceptedConnection&) = delete;
    AcceptedConnection& operator=(const AcceptedConnection&) = delete;
    ~AcceptedConnection()
    {
        if (_fd >= 0 && ::close(_fd) != 0) {
            ORVIK_LOG_ERROR("failed to close connection[%d][%m]", _fd);
        }
        if (_open != nullptr) {
            --*_open;
        }
    }

    int fd() const { return _fd; }

private:
    int _fd;
    std::atomic<size_t>* _open;
};

} // namespace orvik
