#include "orvik/socket/async_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::AsyncLoop;
using orvik::ConvertEndian;
using orvik::SocketCtx;
using palisor::testing::expectError;

std::string le32(uint32_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), 4);
}
std::string be32(uint32_t value)
{
    return le32(htonl(value));
}

// A client end connected to a listening Unix socket; the loop accepts it once it runs.
class Peer {
public:
    explicit Peer(const std::string& path) : _fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~Peer() { ::close(_fd); }

    void write(const std::string& bytes) const
    {
        ASSERT_EQ(::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Collects what has arrived; false once the server closed the connection.
    bool collect()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0) {
                return false;
            }
            if (got < 0) {
                return true;
            }
            received.append(buffer, static_cast<size_t>(got));
        }
    }

    std::string received;

private:
    int _fd;
};

// Runs the loop until `done` holds, testing it every millisecond.
void runUntil(AsyncLoop& loop, const std::function<bool()>& done)
{
    std::function<void()> check = [&] {
        if (done()) {
            loop.loopexit();
        } else {
            loop.setTimeout(timeval{0, 1000}, check);
        }
    };
    loop.setTimeout(timeval{0, 0}, check);
    loop.dispatch();
}

std::string upper(std::string& request)
{
    if (request == "stop") {
        ORVIK_THROW(orvik::exception::StopServeConnection, "enough");
    }
    for (char& c : request) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return request;
}

TEST(AsyncLoop, ResponderAnswersWholeFramesInOrder)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "r.sock";
    AsyncLoop loop;
    loop.setSocketResponser(SocketCtx(path), "MG", true, upper, ConvertEndian::ToNetwork);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const auto frame = [](const std::string& payload) {
        return "MG" + be32(static_cast<uint32_t>(payload.size())) + payload +
               le32(orvik::crc32(0, payload.data(), payload.size()));
    };
    Peer good(path);
    Peer foreign(path);
    const std::string third = frame("third");
    // Two frames in one write and the start of a third; a foreign peer on the side.
    good.write(frame("one") + frame("") + third.substr(0, 5));
    foreign.write("XX" + be32(3) + "abc" + le32(0));
    bool foreignOpen = true;
    runUntil(loop, [&] {
        good.collect();
        foreignOpen = foreign.collect();
        return !foreignOpen && good.received.size() >= frame("ONE").size() + frame("").size();
    });
    EXPECT_EQ(good.received, frame("ONE") + frame(""));
    EXPECT_TRUE(foreign.received.empty());

    // The rest of the split frame is answered once its last byte is there; the connection lived on.
    good.received.clear();
    good.write(third.substr(5));
    runUntil(loop, [&] { return good.collect() && good.received.size() >= frame("THIRD").size(); });
    EXPECT_EQ(good.received, frame("THIRD"));

    // A callback's StopServeConnection closes the connection without an answer.
    good.received.clear();
    good.write(frame("stop") + frame("late"));
    runUntil(loop, [&] { return !good.collect(); });
    EXPECT_TRUE(good.received.empty());
}

TEST(AsyncLoop, ConnectionResponderPushesJson)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    AsyncLoop loop;
    bool ended = false;
    loop.setConnectResponser(fds[0], "MG", true, upper, [&](short, void*) { ended = true; });
    Json::Value message;
    message["a"] = 1;
    // Push messages carry neither magic nor CRC tail, whatever the responder's settings.
    loop.sendResponse(fds[0], message);
    expectError<orvik::exception::Exception>([&] { loop.sendResponse(fds[0] + 100, message); },
                                             "not found ctx by fd[" + std::to_string(fds[0] + 100) + "]");
    std::string received;
    runUntil(loop, [&] {
        char buffer[64];
        const ssize_t got = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            received.append(buffer, static_cast<size_t>(got));
        }
        return received.size() >= 4 + 7;
    });
    EXPECT_EQ(received, le32(7) + R"({"a":1})");

    // Once the peer is gone, its descriptor number no longer reaches the freed connection.
    ::close(fds[1]);
    runUntil(loop, [&] { return ended; });
    EXPECT_THROW(loop.sendResponse(fds[0], message), orvik::exception::Exception);
}

TEST(AsyncLoop, TimersPollingAndExit)
{
    AsyncLoop loop;
    loop.dispatch(); // nothing registered: returns at once

    int fired = 0;
    int polled = 0;
    loop.setTimeout(timeval{0, 0}, [&] { ++fired; });
    loop.setPolling(0, [&] {
        if (++polled % 3 == 0) {
            loop.loopexit();
            loop.loopexit();
        }
    });
    loop.dispatch();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(polled, 3);
    // A new run goes on until the next loopexit.
    loop.dispatch();
    EXPECT_EQ(polled, 6);
}

TEST(AsyncLoop, RefusedRegistrations)
{
    AsyncLoop loop;
    expectError<orvik::exception::InvalidArgument>(
        [&] { loop.setSocketListener(SocketCtx(0), [](int, short, void*) {}); },
        "no handler or socket[path: '', port: '0']");
    expectError<orvik::exception::InvalidArgument>([] { SocketCtx(-1); }, "port[-1] not valid");
    expectError<orvik::exception::InvalidArgument>([&] { loop.setPolling(-1, [] {}); },
                                                   "no handler or invalid interval_sec");
    expectError<orvik::exception::InvalidArgument>([&] { loop.setSignal(0, [](int) {}); },
                                                   "no handler or invalid signum");
    expectError<orvik::exception::InvalidArgument>(
        [&] { loop.setSocketListener(SocketCtx("/tmp/" + std::string(103, 'x')), [](int, short, void*) {}); },
        "socket path too long");
}

TEST(AsyncLoop, SocketFileCleanUp)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "l.sock";
    {
        palisor::testing::writeFile(path, "stale");
        AsyncLoop loop;
        loop.setSocketListener(SocketCtx(path), [](int fd, short, void*) { ::close(fd); });
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the loop removes its own socket file";
    {
        AsyncLoop loop;
        loop.setSocketListener(SocketCtx(path), [](int fd, short, void*) { ::close(fd); });
        // Another server took the path meanwhile: its file stays.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        palisor::testing::writeFile(path, "other");
    }
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

// Another user who may write the socket's directory could swap the file for a link to a root file.
TEST(AsyncLoop, SocketDirectoryOthersCanWriteIsRefused)
{
    palisor::testing::TempDir dir;
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
    };
    const Case cases[] = {
        {"sticky directory all may write", 01777, 0},
        {"directory the group may write", 0770, 0},
        {"directory of another user", 0755, palisor::testing::kUnprivilegedId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sockets = dir / "sockets";
        ASSERT_EQ(::mkdir(sockets.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(sockets.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(sockets.c_str(), c.owner, 0), 0);
        AsyncLoop loop;
        expectError<orvik::exception::InvalidArgument>(
            [&] { loop.setSocketListener(SocketCtx(sockets + "/l.sock"), [](int, short, void*) {}); },
            "socket directory [" + sockets +
                "] must be a directory of root or of this user that no one else can write");
        EXPECT_NE(::access((sockets + "/l.sock").c_str(), F_OK), 0);
        ASSERT_EQ(::rmdir(sockets.c_str()), 0);
    }

    // A link left at the path is replaced; the file it named keeps its mode.
    const std::string target = dir / "root-file";
    palisor::testing::writeFile(target, "x");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    const std::string path = dir / "l.sock";
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    AsyncLoop loop;
    loop.setSocketListener(SocketCtx(path), [](int fd, short, void*) { ::close(fd); });
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST(AsyncLoop, TcpListenerBindsToLoopbackByDefault)
{
    AsyncLoop loop;
    int accepted = -1;
    // Port 0 is not valid for listening; take a free port from the kernel first.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    const int port = ntohs(address.sin_port);

    loop.setSocketListener(SocketCtx(port), [&](int fd, short, void*) { accepted = fd; });
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    runUntil(loop, [&] { return accepted >= 0; });
    ::close(accepted);
    ::close(client);

    // Bound to 127.0.0.1 alone, not to every interface: another local address finds nobody.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    EXPECT_NE(::connect(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(other);
}

} // namespace
