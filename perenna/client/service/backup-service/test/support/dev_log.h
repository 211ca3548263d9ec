// A datagram socket bound at /dev/log that stands in for the system logger; for a test inside a private mount
// namespace with a tmpfs over /dev.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace service_test {

// The system logger's socket for as long as it lives.
class DevLog {
public:
    DevLog()
    {
        _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(_fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", "/dev/log");
        EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        timeval wait{2, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~DevLog() { ::close(_fd); }
    DevLog(const DevLog&) = delete;
    DevLog& operator=(const DevLog&) = delete;

    struct Line {
        int priority;
        std::string text;
    };
    // The next line ("<pri>Mmm dd hh:mm:ss ident: text"), or nothing when none comes.
    std::optional<Line> next() const
    {
        char buffer[4096];
        const ssize_t got = ::recv(_fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            return std::nullopt;
        }
        const std::string datagram(buffer, static_cast<size_t>(got));
        const size_t close = datagram.find('>');
        const size_t text = close == std::string::npos ? close : datagram.find(": ", close);
        if (datagram.empty() || datagram[0] != '<' || close == std::string::npos || text == std::string::npos) {
            ADD_FAILURE() << "not a system log line: " << datagram;
            return std::nullopt;
        }
        return Line{std::stoi(datagram.substr(1, close - 1)), datagram.substr(text + 2)};
    }
    // True when no line is waiting.
    bool quiet() const
    {
        char byte;
        return ::recv(_fd, &byte, 1, MSG_DONTWAIT) < 0;
    }

private:
    int _fd = -1;
};

} // namespace service_test
