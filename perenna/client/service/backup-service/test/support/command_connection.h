// A raw connection to the running service's command socket, for a test that plays a local client sending or reading
// its bytes as no tool would: stopped in the middle of a command, or never reading its answer.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "service_daemon.h"

namespace service_test {

class CommandConnection {
public:
    CommandConnection() : _fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", kCommandSocket);
        EXPECT_EQ(::connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << errno;
    }
    ~CommandConnection() { ::close(_fd); }
    CommandConnection(const CommandConnection&) = delete;
    CommandConnection& operator=(const CommandConnection&) = delete;

    int fd() const { return _fd; }

private:
    const int _fd;
};

} // namespace service_test
