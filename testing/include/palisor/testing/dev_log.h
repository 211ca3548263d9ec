// A datagram socket bound at /dev/log that stands in for the system logger; for a test inside a private mount
// namespace with a tmpfs over /dev (runWithPrivateSystemLog makes one).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "palisor/testing/isolation.h"

namespace palisor::testing {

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
        return parse(std::string(buffer, static_cast<size_t>(got)));
    }
    // The lines waiting now, oldest first, without waiting for more.
    std::vector<Line> drain() const
    {
        std::vector<Line> lines;
        char buffer[4096];
        for (ssize_t got; (got = ::recv(_fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) {
            if (std::optional<Line> line = parse(std::string(buffer, static_cast<size_t>(got)))) {
                lines.push_back(*line);
            }
        }
        return lines;
    }
    // True when no line is waiting.
    bool quiet() const
    {
        char byte;
        return ::recv(_fd, &byte, 1, MSG_DONTWAIT) < 0;
    }

private:
    static std::optional<Line> parse(const std::string& datagram)
    {
        const size_t close = datagram.find('>');
        const size_t text = close == std::string::npos ? close : datagram.find(": ", close);
        if (datagram.empty() || datagram[0] != '<' || close == std::string::npos || text == std::string::npos) {
            ADD_FAILURE() << "not a system log line: " << datagram;
            return std::nullopt;
        }
        return Line{std::stoi(datagram.substr(1, close - 1)), datagram.substr(text + 2)};
    }

    int _fd = -1;
};

// Runs `body` as runInPrivateMounts does, with a fresh tmpfs over /dev and each of `paths`. The private /dev holds a
// /dev/null for the programs the test starts and the system logger's stand-in, to which any user may write.
inline void runWithPrivateSystemLog(const std::vector<std::string>& paths,
                                    const std::function<void(const DevLog&)>& body)
{
    std::vector<std::string> mounts = {"/dev"};
    mounts.insert(mounts.end(), paths.begin(), paths.end());
    runInPrivateMounts(mounts, [&] {
        ASSERT_EQ(::mknod("/dev/null", S_IFCHR | 0666, ::makedev(1, 3)), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod("/dev/null", 0666), 0);
        const DevLog log;
        ASSERT_EQ(::chmod("/dev/log", 0666), 0);
        body(log);
    });
}

} // namespace palisor::testing
