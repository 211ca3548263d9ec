#include "orvik/socket/request_handler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/socket/socket_client.h"
#include "orvik/utility"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "support/captured_core_log.h"
#include "support/socket_server.h"

namespace {

using orvik::ConvertEndian;
using orvik::RequestHandler;
using orvik::SocketClient;
using orvik::SocketCtx;
using palisor::testing::expectError;
using Sleeps = palisor::testing::SleepRecorder<&orvik::setSleepHook>;

// Echoes the request; "fail" throws NotFound, "keep" asks for keep-alive.
std::pair<Json::Value, bool> echo(const Json::Value& request)
{
    if (request.isMember("fail")) {
        ORVIK_THROW(orvik::exception::NotFound, "no such thing[%s]", request["fail"].asCString());
    }
    return {request, request.isMember("keep")};
}

Json::Value message(const char* key, const char* value)
{
    Json::Value json;
    json[key] = value;
    return json;
}

TEST(RequestHandler, SingleThreadOnUnixSocket)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "server.sock";
    RequestHandler handler("single", 0);
    core_test::ServerThread server(handler);
    server.start({RequestHandler::ServeInfo(SocketCtx(path), 1, 4, "MG", echo)});
    SocketClient::waitSocket(path);

    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    SocketClient client(path, "MG");
    client.connect(ConvertEndian::None);
    EXPECT_EQ(client.request(message("a", "b"), 5), message("a", "b"));
    // The serving side's typed error comes back by name; the connection keeps serving.
    expectError<orvik::exception::NotFound>([&] { client.request(message("fail", "x"), 5); }, "no such thing[x]");
    EXPECT_EQ(client.request(message("c", "d"), 5), message("c", "d"));

    // A foreign frame closes only its own connection.
    orvik::SocketClientBinary foreign(path, "XY");
    foreign.connect(ConvertEndian::None);
    foreign.push("{}");
    EXPECT_THROW(foreign.pull(5), orvik::exception::Disconnect);
    EXPECT_EQ(client.request(message("e", "f"), 5), message("e", "f"));
}

TEST(RequestHandler, RefusesPeerOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    palisor::testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir / "server.sock";
    RequestHandler handler("peer", 0);
    core_test::ServerThread server(handler);
    server.start({RequestHandler::ServeInfo(SocketCtx(path), 1, 4, "", echo)});
    SocketClient::waitSocket(path);
    // Open the file itself, so that only the credential check stands in the way.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    palisor::testing::runAsUnprivileged([&] {
        SocketClient client(path, "");
        client.connect(ConvertEndian::None);
        // The server drops the connection unread: the push or the pull meets the closed peer.
        EXPECT_THROW(
            {
                client.push(message("a", "b"));
                client.pull(5);
            },
            orvik::exception::Disconnect);
    });
    SocketClient owner(path, "");
    owner.connect(ConvertEndian::None);
    EXPECT_EQ(owner.request(message("a", "b"), 5), message("a", "b"));
}

TEST(RequestHandler, PooledOnTcp)
{
    const int port = core_test::freeLoopbackPort();
    RequestHandler handler("pool", 0);
    core_test::ServerThread server(handler);
    server.start({RequestHandler::ServeInfo(SocketCtx(port), 2, 4, "MG", echo, ConvertEndian::ToNetwork)});

    SocketClient first("127.0.0.1", port, "MG");
    SocketClient second("127.0.0.1", port, "MG");
    for (int attempt = 0; attempt < 500 && !first.isConnected(); ++attempt) {
        try {
            first.connect(ConvertEndian::ToNetwork);
        } catch (const orvik::exception::Disconnect&) {
            orvik::msleep(10);
        }
    }
    second.connect(ConvertEndian::ToNetwork);
    // Two connections served at once by two workers.
    EXPECT_EQ(first.request(message("a", "1"), 5), message("a", "1"));
    EXPECT_EQ(second.request(message("b", "2"), 5), message("b", "2"));
    expectError<orvik::exception::NotFound>([&] { second.request(message("fail", "y"), 5); }, "no such thing[y]");
    EXPECT_EQ(first.request(message("a", "3"), 5), message("a", "3"));

    // A foreign magic closes only that connection.
    second.disconnect();
    SocketClient foreign("127.0.0.1", port, "XX");
    foreign.connect(ConvertEndian::ToNetwork);
    EXPECT_THROW(foreign.request(message("c", "4"), 5), orvik::exception::Disconnect);
    EXPECT_EQ(first.request(message("a", "5"), 5), message("a", "5"));
}

size_t openDescriptors()
{
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
}

TEST(RequestHandler, ConnectionsQueuedAtStopAreClosedUnserved)
{
    const int port = core_test::freeLoopbackPort();
    std::atomic<int> served{0};
    RequestHandler handler("queued", 0);
    core_test::ServerThread server(handler);
    const int workers = 2;
    server.start({RequestHandler::ServeInfo(
        SocketCtx(port), workers, 4, "MG",
        [&](const Json::Value& request) {
            ++served;
            return echo(request);
        },
        ConvertEndian::ToNetwork)});
    // Each worker holds one of these connections until the server stops.
    std::vector<std::unique_ptr<SocketClient>> holders;
    for (int worker = 0; worker < workers; ++worker) {
        auto& holder = *holders.emplace_back(std::make_unique<SocketClient>("127.0.0.1", port, "MG"));
        for (int attempt = 0; attempt < 500 && !holder.isConnected(); ++attempt) {
            try {
                holder.connect(ConvertEndian::ToNetwork);
            } catch (const orvik::exception::Disconnect&) {
                orvik::msleep(10);
            }
        }
        EXPECT_EQ(holder.request(message("a", "1"), 5), message("a", "1"));
    }

    const size_t before = openDescriptors();
    SocketClient queued("127.0.0.1", port, "MG");
    queued.connect(ConvertEndian::ToNetwork);
    queued.push(message("b", "2"));
    ASSERT_TRUE(palisor::testing::eventually([&] { return openDescriptors() >= before + 2; }))
        << "the server accepted the connection and queued it";
    server.stop();
    EXPECT_THROW(queued.pull(5), orvik::exception::Disconnect);
    EXPECT_EQ(served, workers);
}

TEST(RequestHandler, HalfAFrameDoesNotHoldUpStop)
{
    const int port = core_test::freeLoopbackPort();
    RequestHandler handler("half", 0);
    core_test::ServerThread server(handler);
    server.start({RequestHandler::ServeInfo(SocketCtx(port), 1 + 1, 4, "", echo)});
    orvik::SocketClientBinary client("127.0.0.1", port, "");
    for (int attempt = 0; attempt < 500 && !client.isConnected(); ++attempt) {
        try {
            client.connect(ConvertEndian::None);
        } catch (const orvik::exception::Disconnect&) {
            orvik::msleep(10);
        }
    }
    const char half[] = {10, 0, 0, 0, 'a'};
    // A peer that stops half way through a frame loses its connection once the frame's second is up.
    client.send(half, sizeof half);
    EXPECT_THROW(client.pull(3), orvik::exception::Disconnect);

    orvik::SocketClientBinary silent("127.0.0.1", port, "");
    silent.connect(ConvertEndian::None);
    silent.send(half, sizeof half);
    const auto start = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// Processor time a process has used so far.
std::chrono::milliseconds cpuTimeOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) {
            ticks += std::stol(field);
        }
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Where a flood goes: a TCP port, or a Unix socket that the flooding user may open.
struct FloodTarget {
    const char* name;
    bool unixDomain;
    // The line the flood makes the server log, rate-limited.
    const char* logged;
};

// A connection of the flooding user; retried until the server listens and the socket is open to it.
int floodConnection(const FloodTarget& target, int port, const std::string& path)
{
    const int fd = ::socket(target.unixDomain ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (target.unixDomain) {
        auto& address = reinterpret_cast<sockaddr_un&>(storage);
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        length = sizeof address;
    } else {
        auto& address = reinterpret_cast<sockaddr_in&>(storage);
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof address;
    }
    while (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        orvik::msleep(10);
    }
    return fd;
}

// Another user opens more connections than the server has descriptors and leaves half a frame on
// each: on TCP accept keeps failing, on a Unix socket each peer is refused. The server pauses
// instead of spinning, logs little, and still answers root in time.
TEST(RequestHandler, FloodOfHalfFramesNeitherSpinsNorShutsOthersOut)
{
    const FloodTarget targets[] = {
        {"TCP", false, "accept failed"},
        {"Unix socket", true, "refused peer"},
    };
    for (const FloodTarget& target : targets) {
        SCOPED_TRACE(target.name);
        palisor::testing::TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const std::string logPath = dir / "server.log";
        const std::string path = dir / "server.sock";
        const int port = core_test::freeLoopbackPort();
        const SocketCtx socket = target.unixDomain ? SocketCtx(path) : SocketCtx(port);
        const auto started = std::chrono::steady_clock::now();
        const pid_t server = ::fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            const rlimit few{48, 48};
            ::setrlimit(RLIMIT_NOFILE, &few);
            const core_test::CapturedCoreLog log(logPath);
            RequestHandler handler("flooded", 0);
            handler.serve({RequestHandler::ServeInfo(socket, 1, 4, "", echo)});
            ::_exit(0);
        }
        if (target.unixDomain) {
            SocketClient::waitSocket(path);
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        }
        int ready[2];
        int done[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
        std::thread flood([&] {
            palisor::testing::runAsUnprivileged([&] {
                std::vector<int> connections;
                for (int i = 0; i < 100; ++i) {
                    const int fd = floodConnection(target, port, path);
                    const char half[] = {10, 0, 0, 0, 'a'};
                    // A refused peer may find its connection closed already.
                    const ssize_t sent = ::send(fd, half, sizeof half, MSG_NOSIGNAL);
                    if (!target.unixDomain) {
                        EXPECT_EQ(sent, static_cast<ssize_t>(sizeof half));
                    }
                    connections.push_back(fd);
                }
                EXPECT_EQ(::write(ready[1], "r", 1), 1);
                char byte = 0;
                EXPECT_EQ(::read(done[0], &byte, 1), 1);
                for (const int fd : connections) {
                    ::close(fd);
                }
            });
        });
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        const auto start = std::chrono::steady_clock::now();
        SocketClient root = target.unixDomain ? SocketClient(path, "") : SocketClient("127.0.0.1", port, "");
        root.connect(ConvertEndian::None);
        EXPECT_EQ(root.request(message("a", "b"), 20), message("a", "b"));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Over the flood and the answer to root.
        const auto cpu = cpuTimeOf(server);
        const auto ran = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(::write(done[1], "d", 1), 1);
        flood.join();
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        for (const int fd : {ready[0], ready[1], done[0], done[1]}) {
            ::close(fd);
        }

        EXPECT_LT(elapsed, std::chrono::seconds(10));
        EXPECT_LT(cpu, std::chrono::duration_cast<std::chrono::milliseconds>(ran) / 2) << "the server spun";
        size_t lines = 0;
        for (const auto& line : palisor::testing::readLines(logPath)) {
            lines += line.find(target.logged) != std::string::npos ? 1 : 0;
        }
        EXPECT_GT(lines, 0u) << "the flood never reached the server";
        EXPECT_LE(lines, static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(ran).count()) + 2);
    }
}

// Whether an answer arrives on `fd` within `timeout`.
bool answered(int fd, std::chrono::milliseconds timeout)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

// A listener serves at most its cap of connections; the next waits in the backlog, unaccepted,
// until one of them closes. In pool mode the connections queued for a worker count as well.
TEST(RequestHandler, ConnectionCapHoldsTheNextUntilOneCloses)
{
    struct Case {
        const char* name;
        uint32_t threads;
        uint32_t queueSize; // more than the cap: only the cap holds the next connection back
    } cases[] = {
        {"single thread", 1, 4},
        {"pool", 2, 300},
    };
    constexpr size_t Cap = 256;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        palisor::testing::TempDir dir;
        const std::string path = dir / "server.sock";
        RequestHandler handler("capped", 0);
        core_test::ServerThread server(handler);
        // Then the listener's descriptor comes, and two for each connection.
        const size_t base = openDescriptors() + 1;
        server.start({RequestHandler::ServeInfo(SocketCtx(path), c.threads, c.queueSize, "", echo)});
        SocketClient::waitSocket(path);

        // A single thread answers every holder; a pool's workers stay with the first ones and queue the rest.
        const size_t answering = c.threads == 1 ? Cap : c.threads;
        std::vector<std::unique_ptr<SocketClient>> holders;
        for (size_t i = 0; i < Cap; ++i) {
            auto& holder = *holders.emplace_back(std::make_unique<SocketClient>(path, ""));
            holder.connect(ConvertEndian::None);
            holder.push(message("a", "b"));
            if (i < answering) {
                EXPECT_EQ(holder.pull(5), message("a", "b"));
            }
        }
        ASSERT_TRUE(palisor::testing::eventually([&] { return openDescriptors() == base + 2 * Cap; }))
            << "the server accepted every holder";

        const int next = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(next, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "the backlog takes it";
        const orvik::SocketIO io(next, "", false, ConvertEndian::None);
        io.push(R"({"c":"d"})");
        // A few of the listener's pauses: neither accepted nor answered.
        EXPECT_FALSE(answered(next, std::chrono::milliseconds(300)));
        EXPECT_EQ(openDescriptors(), base + 2 * Cap + 1);

        // One slot frees: the first holder, and in a pool those queued behind the workers.
        holders.front().reset();
        for (size_t i = answering; i < Cap && c.threads != 1; ++i) {
            holders[i].reset();
        }
        // Within a few pauses, far sooner than any time-out of the server; the bound leaves room for a loaded host.
        EXPECT_TRUE(answered(next, std::chrono::seconds(5)));
        EXPECT_EQ(io.pull(1), R"({"c":"d"})");
        ::close(next);
    }
}

TEST(RequestHandler, LifetimeWatchdog)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> extensions; // answers of the timeout function, in turn
        std::vector<uint32_t> waits;      // seconds handed to the sleep hook
    } cases[] = {
        {"no timeout function", {}, {10}},
        {"extended twice", {3, 3, 0}, {10, 3, 3}},
        {"extension cut to the lifetime", {30, 0}, {10, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sleeps sleeps;
        size_t calls = 0;
        RequestHandler::TimeoutFunc extend;
        if (!c.extensions.empty()) {
            extend = [&](uint32_t lifetime) {
                EXPECT_EQ(lifetime, 10u);
                return c.extensions.at(calls++);
            };
        }
        palisor::testing::TempDir dir;
        RequestHandler handler("watchdog", 10, extend);
        handler.serve({RequestHandler::ServeInfo(SocketCtx(dir / "s.sock"), 1, 1, "", echo)});
        std::vector<uint32_t> expected;
        for (uint32_t seconds : c.waits) {
            expected.push_back(seconds * 1000000);
        }
        EXPECT_EQ(sleeps.requested(), expected);
        EXPECT_EQ(calls, c.extensions.size());
    }
}

TEST(RequestHandler, KeepAliveRenewsTheLifetime)
{
    Sleeps sleeps;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const orvik::SocketIO peer(fds[1], "", true, ConvertEndian::None);
    RequestHandler handler("keep", 10);
    // At 8 s a request with keep-alive arrives: the idle server then stops at 18 s, not 10 s.
    handler.setInterval(8, [&](uint32_t) {
        peer.push(R"({"keep":true})");
        return false;
    });
    handler.serve(fds[0], RequestHandler::ServeInfo(SocketCtx(1), 1, 1, "", echo));
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{8000000, 2000000, 8000000}));
    EXPECT_EQ(peer.pull(5), R"({"keep":true})");
    ::close(fds[1]);
}

TEST(RequestHandler, RefusedSettings)
{
    RequestHandler handler("settings", 0);
    expectError<orvik::exception::InvalidArgument>([&] { handler.setSignal(SIGUSR1, [](int) { return true; }); },
                                                   "SIGUSR1 is reserved");
    expectError<orvik::exception::InvalidArgument>([&] { handler.setInterval(1, nullptr); }, "Invalid null function");
    expectError<orvik::exception::InvalidArgument>([&] { handler.serve({}); }, "Empty serve list");
    expectError<orvik::exception::InvalidArgument>([] { RequestHandler::ServeInfo(SocketCtx(5), 0, 1, "", echo); },
                                                   "socket[path: '', port: '5'], port[5], threadCnt[0]");
    expectError<orvik::exception::InvalidArgument>(
        [&] { handler.serve(3, RequestHandler::ServeInfo(SocketCtx(5), 4, 1, "", echo)); },
        "Only support single thread mode");
}

} // namespace
