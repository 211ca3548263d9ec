// A datagram socket bound at /dev/log that stands in for the system logger; for a test inside a private mount
// namespace with a tmpfs over /dev (runWithPrivateSystemLog makes one).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvik/threads/annotated_mutex.h"
#include "palisor/testing/isolation.h"

namespace palisor::testing {

// The system logger's socket for as long as it lives. It holds the lines the socket's queue cannot: a queue of ten
// lines by Linux's default, after which a program that logs waits until someone reads.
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
        EXPECT_EQ(::pipe2(_stop, O_CLOEXEC), 0);
    }
    ~DevLog()
    {
        std::thread reader;
        {
            const orvik::threads::MutexLock lock(_mutex);
            reader = std::move(_reader);
        }
        if (reader.joinable()) {
            (void)!::write(_stop[1], "s", 1);
            reader.join();
        }
        ::close(_stop[0]);
        ::close(_stop[1]);
        ::close(_fd);
    }
    DevLog(const DevLog&) = delete;
    DevLog& operator=(const DevLog&) = delete;

    struct Line {
        int priority;
        std::string text;
    };

    // From now on the lines are taken as they come, as a system logger takes them, so that a program that logs
    // while the test waits on something else (a daemon, while a tool the test runs talks to it) never waits on the
    // log. Not for a test whose forked children read the log: the reader, in the parent, would take their lines.
    void keepReading() const
    {
        const orvik::threads::MutexLock lock(_mutex);
        if (!_reader.joinable()) {
            _reader = std::thread([this] { readUntilStopped(); });
        }
    }
    // The next line ("<pri>Mmm dd hh:mm:ss ident: text"), or nothing when none comes within two seconds.
    std::optional<Line> next() const
    {
        constexpr int kPollMilliseconds = 20;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        do {
            {
                const orvik::threads::MutexLock lock(_mutex);
                takeWaiting();
                if (!_waiting.empty()) {
                    const std::string datagram = std::move(_waiting.front());
                    _waiting.pop_front();
                    return parse(datagram);
                }
            }
            pollfd arrival{_fd, POLLIN, 0};
            ::poll(&arrival, 1, kPollMilliseconds);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }
    // The lines waiting now, oldest first, without waiting for more.
    std::vector<Line> drain() const
    {
        const orvik::threads::MutexLock lock(_mutex);
        takeWaiting();
        std::vector<Line> lines;
        for (const std::string& datagram : _waiting) {
            if (std::optional<Line> line = parse(datagram)) {
                lines.push_back(*line);
            }
        }
        _waiting.clear();
        return lines;
    }
    // True when no line is waiting.
    bool quiet() const
    {
        const orvik::threads::MutexLock lock(_mutex);
        takeWaiting();
        return _waiting.empty();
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

    // The reader and the test take the socket's lines under the one lock, so that none is missed or reordered.
    void takeWaiting() const ORVIK_REQUIRES(_mutex)
    {
        char buffer[4096];
        for (ssize_t got; (got = ::recv(_fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) {
            _waiting.emplace_back(buffer, static_cast<size_t>(got));
        }
    }

    void readUntilStopped() const
    {
        for (;;) {
            pollfd waits[2] = {{_fd, POLLIN, 0}, {_stop[0], POLLIN, 0}};
            if ((::poll(waits, 2, -1) < 0 && errno != EINTR) || waits[1].revents != 0) {
                return;
            }
            const orvik::threads::MutexLock lock(_mutex);
            takeWaiting();
        }
    }

    int _fd = -1;
    int _stop[2] = {-1, -1};
    mutable orvik::threads::Mutex _mutex;
    mutable std::deque<std::string> _waiting ORVIK_GUARDED_BY(_mutex);
    mutable std::thread _reader ORVIK_GUARDED_BY(_mutex);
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
