#pragma once

#include <unistd.h>

#include <utility>

#include "orvik/logger.h"

namespace orvik {

// An accepted descriptor waiting for or held by a worker; closed when dropped, so connections
// still queued when a server stops are closed unserved.
class AcceptedConnection {
public:
    explicit AcceptedConnection(int fd) : _fd(fd) {}
    AcceptedConnection(AcceptedConnection&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    AcceptedConnection& operator=(AcceptedConnection&& other) noexcept
    {
        std::swap(_fd, other._fd);
        return *this;
    }
    AcceptedConnection(const AcceptedConnection&) = delete;
    AcceptedConnection& operator=(const AcceptedConnection&) = delete;
    ~AcceptedConnection()
    {
        if (_fd >= 0 && ::close(_fd) != 0) {
            ORVIK_LOG_ERROR("failed to close connection[%d][%m]", _fd);
        }
    }

    int fd() const { return _fd; }

private:
    int _fd;
};

} // namespace orvik
