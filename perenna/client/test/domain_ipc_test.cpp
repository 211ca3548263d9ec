#include "perenna-client/domain_ipc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "palisor/testing/unprivileged_loop.h"
#include "perenna-client/base/service_handler.h"

using DomainIpc::IpcClient;
using DomainIpc::IpcServer;
using palisor::testing::TempDir;

namespace {

const std::string kMarker = "^^2552*1814^^";

// A client process that runs `body` while the test serves it; its exit status is checked at the end.
class ForkedClient {
public:
    explicit ForkedClient(const std::function<bool()>& body)
    {
        _pid = ::fork();
        if (_pid == 0) {
            _exit(body() ? 0 : 1);
        }
        EXPECT_GT(_pid, 0);
    }
    ~ForkedClient() { EXPECT_EQ(wait(), 0) << "client process failed"; }
    int wait()
    {
        if (_pid <= 0) {
            return _status;
        }
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return _status;
    }

private:
    pid_t _pid = -1;
    int _status = -1;
};

// Connects a raw socket, so the test decides exactly which bytes go out.
int rawConnect(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        sent += static_cast<size_t>(count);
    }
    return true;
}

// Writes the pieces with a pause between them, so that the reader sees several reads.
bool writePieces(int fd, const std::string& bytes, size_t piece)
{
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (!writeAll(fd, bytes.substr(at, piece))) {
            return false;
        }
        ::usleep(2000);
    }
    return true;
}

// Waits for the peer to end the connection: true when it did.
bool seesClosed(int fd)
{
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

class DomainIpcTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(server.open(path), 0); }

    // The next request as the accept loop reads it.
    int receive(std::string& text)
    {
        EXPECT_TRUE(server.isReady());
        const int fd = server.accept();
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(IpcServer::isClientTrusted(fd, ""));
        const int result = IpcClient::recv(fd, text);
        ::close(fd);
        return result;
    }

    TempDir dir;
    std::string path = dir / "cmd.sock";
    IpcServer server{std::chrono::milliseconds(300)};
};

} // namespace

TEST_F(DomainIpcTest, RequestAndAnswer)
{
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    {
        ForkedClient client([&] {
            IpcClient ipc;
            std::string answer;
            return ipc.connect(path) == 0 && ipc.send("{\"action\": \"get_status\"}") == 0 && ipc.recv(answer) == 0 &&
                   answer == "{\"status\": 8192}";
        });
        ASSERT_TRUE(server.isReady());
        const int fd = server.accept();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(IpcServer::isClientTrusted(fd, "")) << "root whatever its gid";
        std::string request;
        EXPECT_EQ(IpcClient::recv(fd, request), 0);
        EXPECT_EQ(request, "{\"action\": \"get_status\"}");
        EXPECT_EQ(IpcClient::send(fd, "{\"status\": 8192}"), 0);
        ::close(fd);
    }
    server.close();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file goes with the server";
    EXPECT_FALSE(server.isReady());
    EXPECT_EQ(server.accept(), -1);
}

TEST_F(DomainIpcTest, FramingOnTheWire)
{
    const struct {
        const char* name;
        std::string bytes;
        size_t piece;
        int result;
        std::string text;
    } cases[] = {
        {"5 KiB in pieces", std::string(5 * 1024, 'k') + kMarker, 700, 0, std::string(5 * 1024, 'k')},
        {"marker split across reads", std::string(1018, 'p') + kMarker, 1023, 0, std::string(1018, 'p')},
        {"second message dropped", "first" + kMarker + "second" + kMarker, 64, 0, "first"},
        {"marker inside the payload cuts it", "ab" + kMarker + "cd", 64, 0, "ab"},
        {"empty message", kMarker, 64, 0, ""},
        {"peer closes before the marker", "no end", 64, -1, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        ForkedClient client([&] {
            const int fd = rawConnect(path);
            const bool sent = fd >= 0 && writePieces(fd, entry.bytes, entry.piece);
            ::close(fd);
            return sent;
        });
        std::string text;
        EXPECT_EQ(receive(text), entry.result);
        if (entry.result == 0) {
            EXPECT_EQ(text, entry.text);
        }
    }
}

TEST_F(DomainIpcTest, OversizedAndStalledRequestsAreRefused)
{
    {
        // More than 1 MiB without a marker: refused at once, while the client still sends, and the connection
        // is shut down.
        ForkedClient client([&] {
            const int fd = rawConnect(path);
            writeAll(fd, std::string(DomainIpc::kMaxMessage + 1 + kMarker.size(), 'x'));
            const bool closed = seesClosed(fd);
            ::close(fd);
            return closed;
        });
        std::string text;
        EXPECT_EQ(receive(text), -1);
    }
    {
        // Exactly the limit is fine.
        ForkedClient client([&] {
            const int fd = rawConnect(path);
            const bool sent = writeAll(fd, std::string(DomainIpc::kMaxMessage, 'y') + kMarker);
            ::close(fd);
            return sent;
        });
        std::string text;
        EXPECT_EQ(receive(text), 0);
        EXPECT_EQ(text.size(), DomainIpc::kMaxMessage);
    }
    {
        // A client that stops in the middle of its request is given up after the request time-out.
        int hold[2];
        ASSERT_EQ(::pipe(hold), 0);
        ForkedClient client([&] {
            ::close(hold[1]);
            const int fd = rawConnect(path);
            writeAll(fd, "{\"action\":");
            char byte;
            const bool released = ::read(hold[0], &byte, 1) == 0;
            ::close(fd);
            return released;
        });
        ::close(hold[0]);
        const auto start = std::chrono::steady_clock::now();
        std::string text;
        EXPECT_EQ(receive(text), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        ::close(hold[1]);
    }
}

// The service reads a request within one bound, its request time-out, however steadily the bytes come, and drops one
// that has not all come once the stop is set; the client sees the connection close.
TEST(DomainIpcRequests, ARequestIsReadWithinOneBoundAndDroppedAtTheStop)
{
    const struct {
        const char* name;
        std::string bytes;
        // Between two bytes; each comes well within the time-out.
        useconds_t pause;
        bool stopped;
        int result;
        std::chrono::milliseconds within;
    } cases[] = {
        {"whole in time", "{}" + kMarker, 0, false, 0, std::chrono::milliseconds(500)},
        {"a byte every 100 ms", std::string(30, ' ') + "{}" + kMarker, 100000, false, -1,
         std::chrono::milliseconds(2000)},
        {"half sent at the stop", "{", 0, true, -1, std::chrono::milliseconds(500)},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const TempDir dir;
        IpcServer server{std::chrono::milliseconds(1000)};
        ASSERT_EQ(server.open(dir / "cmd.sock"), 0);
        ForkedClient client([&] {
            const int fd = rawConnect(dir / "cmd.sock");
            for (const char byte : entry.bytes) {
                ::usleep(entry.pause);
                if (!writeAll(fd, std::string(1, byte))) {
                    break;
                }
            }
            const bool closed = seesClosed(fd);
            ::close(fd);
            return closed;
        });
        ASSERT_TRUE(server.isReady());
        const int fd = server.accept();
        ASSERT_GE(fd, 0);
        const std::atomic<bool> stop{entry.stopped};
        const auto began = std::chrono::steady_clock::now();
        std::string text;
        EXPECT_EQ(server.receive(fd, text, &stop), entry.result);
        EXPECT_LT(std::chrono::steady_clock::now() - began, entry.within);
        if (entry.result == 0) {
            EXPECT_EQ(text, "{}");
        }
        ::close(fd);
    }
}

// The service sends a request's answer within the same bound, however large it is, and drops one that its client has
// not taken whole once the stop is set: the client sees the connection close after part of it. The accept loop then
// serves the next request.
TEST(DomainIpcRequests, AnAnswerIsSentWithinTheSameBoundAndDroppedAtTheStop)
{
    using std::chrono::milliseconds;
    constexpr milliseconds kBound{2000};
    // More than a socket's buffers hold.
    const std::string answer(600 * 1000, 'a');
    const struct {
        const char* name;
        // The client reads its answer at once; else only once the service has given it up.
        bool reads;
        // The stop is set when the send begins.
        bool stopped;
        int result;
        milliseconds atLeast;
        milliseconds within;
    } cases[] = {
        {"read at once", true, false, 0, milliseconds(0), milliseconds(1500)},
        {"never read", false, false, -1, kBound - milliseconds(50), kBound + milliseconds(1500)},
        {"never read, stopped", false, true, -1, milliseconds(0), milliseconds(1500)},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const TempDir dir;
        IpcServer server{kBound};
        ASSERT_EQ(server.open(dir / "cmd.sock"), 0);
        int given[2];
        ASSERT_EQ(::pipe(given), 0);
        {
            ForkedClient client([&] {
                ::close(given[1]);
                const int fd = rawConnect(dir / "cmd.sock");
                if (fd < 0 || !writeAll(fd, "{\"action\": \"get_backup_policy\"}" + kMarker)) {
                    return false;
                }
                std::string text;
                if (entry.reads) {
                    return IpcClient::recv(fd, text) == 0 && text == answer;
                }
                char byte = 0;
                ::read(given[0], &byte, 1);
                size_t got = 0;
                char piece[65536];
                for (ssize_t count; (count = ::recv(fd, piece, sizeof piece, 0)) > 0;) {
                    got += static_cast<size_t>(count);
                }
                ::close(fd);
                return got > 0 && got < answer.size() + kMarker.size();
            });
            ::close(given[0]);
            ASSERT_TRUE(server.isReady());
            const int fd = server.accept();
            ASSERT_GE(fd, 0);
            std::string request;
            ASSERT_EQ(server.receive(fd, request, nullptr), 0);
            const std::atomic<bool> stop{entry.stopped};
            const auto began = std::chrono::steady_clock::now();
            EXPECT_EQ(server.respond(fd, answer, &stop), entry.result);
            const auto took = std::chrono::steady_clock::now() - began;
            EXPECT_GE(took, entry.atLeast);
            EXPECT_LT(took, entry.within);
            ::close(fd);
            ::close(given[1]);
        }
        ForkedClient next([&] {
            IpcClient ipc;
            std::string text;
            return ipc.connect(dir / "cmd.sock") == 0 && ipc.send("{}") == 0 && ipc.recv(text) == 0 && text == "null";
        });
        ASSERT_TRUE(server.isReady()) << "the next request comes";
        const int fd = server.accept();
        ASSERT_GE(fd, 0);
        std::string text;
        EXPECT_EQ(server.receive(fd, text, nullptr), 0);
        EXPECT_EQ(text, "{}");
        EXPECT_EQ(server.respond(fd, "null", nullptr), 0);
        ::close(fd);
    }
}

// A reply that has not arrived within the client's limit fails the exchange; one that arrives in time is read.
TEST_F(DomainIpcTest, RepliesAreAwaitedForALimitedTime)
{
    IpcClient client;
    ASSERT_EQ(client.connect(path), 0);
    ASSERT_TRUE(server.isReady());
    const int fd = server.accept();
    ASSERT_GE(fd, 0);
    std::string text = "stale";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.recv(text, std::chrono::milliseconds(50)), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(seesClosed(fd)) << "the broken exchange is shut down";
    ::close(fd);

    IpcClient answered;
    ASSERT_EQ(answered.connect(path), 0);
    ASSERT_TRUE(server.isReady());
    const int second = server.accept();
    ASSERT_GE(second, 0);
    ASSERT_EQ(IpcClient::send(second, "{\"status\": 8192}"), 0);
    EXPECT_EQ(answered.recv(text, std::chrono::milliseconds(50)), 0);
    EXPECT_EQ(text, "{\"status\": 8192}");
    ::close(second);
}

TEST_F(DomainIpcTest, SendRefusesAPayloadHoldingTheMarker)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(IpcClient::send(pair[0], "a" + kMarker + "b"), -1);
    ::close(pair[1]);
    EXPECT_EQ(IpcClient::send(pair[0], "peer gone"), -1) << "no SIGPIPE, a failed send";
    ::close(pair[0]);
}

TEST_F(DomainIpcTest, SocketPathsAndStaleFiles)
{
    const std::string base = dir.path() + "/";
    const std::string longest = base + std::string(107 - base.size(), 'p');
    ASSERT_EQ(longest.size(), 107u);
    {
        IpcServer atLimit;
        EXPECT_EQ(atLimit.open(longest), 0);
        ForkedClient client([&] {
            IpcClient ipc;
            return ipc.connect(longest) == 0 && ipc.send("hi") == 0;
        });
        ASSERT_TRUE(atLimit.isReady());
        const int fd = atLimit.accept();
        std::string text;
        EXPECT_EQ(IpcClient::recv(fd, text), 0);
        EXPECT_EQ(text, "hi");
        ::close(fd);
    }
    IpcServer tooLong;
    EXPECT_EQ(tooLong.open(longest + "q"), -1);
    IpcClient client;
    EXPECT_EQ(client.connect(longest + "q"), -1) << "never a truncated path";
    EXPECT_EQ(tooLong.open(""), -1);

    palisor::testing::writeFile(dir / "stale.sock", "an old file");
    IpcServer replacing;
    EXPECT_EQ(replacing.open(dir / "stale.sock", 0666), 0);
    struct stat status {};
    ASSERT_EQ(::stat((dir / "stale.sock").c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0666u);
}

TEST_F(DomainIpcTest, TooLongPathIsReportedToSyslog)
{
    const std::string tooLong = "/tmp/" + std::string(103, 'q');
    ASSERT_EQ(tooLong.size(), 108u);
    palisor::testing::runInPrivateMounts({"/dev"}, [&] {
        const int log = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        ASSERT_EQ(::bind(log, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::closelog();
        IpcServer server;
        EXPECT_EQ(server.open(tooLong), -1);
        char line[512] = {};
        ASSERT_GT(::recv(log, line, sizeof line - 1, MSG_DONTWAIT), 0);
        EXPECT_NE(std::string(line).find("path size too long: 108, limit: 107"), std::string::npos) << line;
        ::closelog();
        ::close(log);
    });
}

TEST_F(DomainIpcTest, PeersThatDoNotRunAsRootAreRefused)
{
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    IpcServer open{std::chrono::milliseconds(300)};
    ASSERT_EQ(open.open(dir / "open.sock", 0666), 0);
    // The unprivileged client connects and leaves its request; the server reads its credentials afterwards.
    palisor::testing::runAsUnprivileged([&] {
        const int fd = rawConnect(dir / "open.sock");
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(writeAll(fd, "{\"action\":\"logout\"}" + kMarker));
        ::close(fd);
    });
    ASSERT_TRUE(open.isReady());
    const int fd = open.accept();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(IpcServer::isClientTrusted(fd, ""));
    ::close(fd);

    // A listener of another user is never sent anything, not even by a client of that same user.
    palisor::testing::runAsUnprivileged([&] {
        IpcServer foreign;
        ASSERT_EQ(foreign.open(dir / "foreign.sock"), 0);
        IpcClient client;
        EXPECT_EQ(client.connect(dir / "foreign.sock"), -1);
    });
    EXPECT_FALSE(IpcServer::isClientTrusted(-1, "")) << "unreadable credentials";
}

// Another local user makes a folder (or a link) at the command socket's name whenever it is free, all through several
// starts: each start still takes the name and serves, and what they made is moved aside whole, never removed.
TEST(DomainIpcLocalUsers, ANameTakenAgainAndAgainByAnotherUserIsServedAnyway)
{
    const std::string path = DomainIpc::kCommandSocketPath;
    const struct {
        const char* name;
        std::function<bool()> take;
    } cases[] = {
        {"folders", [&] { return ::mkdir(path.c_str(), 0777) == 0; }},
        {"links", [&] { return ::symlink("/etc", path.c_str()) == 0; }},
    };
    constexpr int kStarts = 20;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
            palisor::testing::UnprivilegedLoop loop(entry.take);
            for (int start = 0; start < kStarts; ++start) {
                SCOPED_TRACE(start);
                IpcServer server{std::chrono::milliseconds(300)};
                ASSERT_EQ(server.open(path, 0666), 0);
                struct stat status {};
                ASSERT_EQ(::lstat(path.c_str(), &status), 0);
                EXPECT_TRUE(S_ISSOCK(status.st_mode));
                EXPECT_EQ(status.st_uid, 0u);
                EXPECT_EQ(status.st_mode & 07777, 0666u);
                ForkedClient client([&] {
                    IpcClient ipc;
                    return ipc.connect(path) == 0 && ipc.send("hi") == 0;
                });
                ASSERT_TRUE(server.isReady());
                const int fd = server.accept();
                std::string text;
                EXPECT_EQ(IpcClient::recv(fd, text), 0);
                EXPECT_EQ(text, "hi");
                ::close(fd);
            }
            const uint64_t took = loop.stop();
            EXPECT_GE(took, 1u) << "the name was theirs before the first start";
            uint64_t theirs = 0;
            for (const std::string& name : palisor::testing::namesIn("/tmp")) {
                struct stat status {};
                const std::string entryPath = "/tmp/" + name;
                const bool atOrAside = entryPath == path || entryPath.rfind(path + ".taken-", 0) == 0;
                ASSERT_EQ(::lstat(entryPath.c_str(), &status), 0);
                theirs += atOrAside && status.st_uid == palisor::testing::kUnprivilegedId ? 1 : 0;
            }
            EXPECT_EQ(theirs, took) << "every one they made is still there";
        });
    }
}

namespace {

// Reads a member of the wrong type, as a handler may meet it in a request.
class StrictHandler : public ClonableServiceHandler<StrictHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override
    {
        response["count"] = request["count"].asInt() + 1;
        return 0;
    }
};

} // namespace

// The accept loop's exchange: one request per connection, dispatched, the response sent back whatever happened.
TEST_F(DomainIpcTest, CommandsThroughTheDispatcher)
{
    ServiceCommandDispatcher::getInstance().registerHandler("count", std::make_unique<StrictHandler>());
    const struct {
        const char* request;
        const char* answer;
    } cases[] = {
        {"{}", "null"},
        {R"({"action": "unknown"})", "null"},
        {R"({"action": "count", "count": 41})", R"({"count": 42})"},
        {R"({"action": "count", "count": {"a": 1}})", R"({"error": {"code": 4}})"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.request);
        ForkedClient client([&] {
            IpcClient ipc;
            std::string answer;
            if (ipc.connect(path) != 0 || ipc.send(entry.request) != 0 || ipc.recv(answer) != 0) {
                return false;
            }
            Json::Value got;
            Json::Value expected;
            return Json::Reader().parse(answer, got) && Json::Reader().parse(entry.answer, expected) && got == expected;
        });
        ASSERT_TRUE(server.isReady());
        const int fd = server.accept();
        ASSERT_GE(fd, 0);
        std::string text;
        ASSERT_EQ(IpcClient::recv(fd, text), 0);
        Json::Value request;
        ASSERT_TRUE(Json::Reader().parse(text, request));
        Json::Value response;
        ServiceCommandDispatcher::getInstance().handleRequest(request, response);
        EXPECT_EQ(IpcClient::send(fd, Json::FastWriter().write(response)), 0);
        ::close(fd);
    }
}

TEST(DomainIpcUtilities, PathUnderFolder)
{
    const struct {
        const char* path;
        const char* folder;
        bool under;
    } cases[] = {
        {"/a/b", "/a", true}, {"/a/", "/a", false}, {"/a/b", "/a/", false}, {"/a//b", "/a/", true},
        {"/ab", "/a", false}, {"/a/b", "", false},  {"/a", "/a", false},    {"/a/bc/d", "/a/bc", true},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(DomainIpc::isPathUnderFolder(entry.path, entry.folder), entry.under)
            << entry.path << " under " << entry.folder;
    }
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(DomainIpc::SetFdCloexecFlag(pair[0]), 0);
    EXPECT_NE(::fcntl(pair[0], F_GETFD) & FD_CLOEXEC, 0);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(DomainIpc::SetFdCloexecFlag(-1), -1);
}

TEST(DomainIpcUtilities, ReplacePlaceholders)
{
    const std::map<std::string, std::string> values = {{"a", "1"}, {"b", "2"}, {"", "E"}, {"a{b", "N"}};
    const auto lookup = [&](const std::string& name) {
        const auto found = values.find(name);
        return found == values.end() ? std::string("?") : found->second;
    };
    const struct {
        const char* text;
        const char* out;
    } cases[] = {
        {"x{a}y{b}z", "x1y2z"}, {"x{a", "x{a"}, {"}x{a}", "}x1"},     {"{a{b}", "N"}, {"{}", "E"},
        {"{c}", "?"},           {"", ""},       {"{a}{b}{a", "12{a"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(replacePlaceholders(entry.text, lookup), entry.out) << entry.text;
    }
    EXPECT_EQ(replacePlaceholders("plain", nullptr), "plain");
    EXPECT_THROW(replacePlaceholders("{a}", nullptr), std::bad_function_call);
}
