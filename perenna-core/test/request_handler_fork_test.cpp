#include "request_handler_fork/request_handler_fork.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/socket/socket_client.h"
#include "orvik/utility"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "support/socket_server.h"

namespace {

using orvik::ConvertEndian;
using orvik::RequestHandlerFork;
using orvik::SocketClientBinary;
using orvik::SocketCtx;
using orvik::process::SubProcess;
using Server = core_test::ServerThread<RequestHandlerFork, RequestHandlerFork::ServeInfoFork>;

bool processExists(pid_t pid)
{
    return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// "spawn" starts a short-lived child and hands it over; "stop" ends the connection; "missing"
// fails; anything else comes back with the descriptor's validity.
class Service {
public:
    explicit Service(RequestHandlerFork& handler) : _handler(handler) {}

    std::string operator()(const std::string& request, int fd)
    {
        if (request == "spawn") {
            SubProcess child({"/bin/true"});
            child.forkBackground();
            return std::to_string(_handler.addForkProcess(std::move(child)));
        }
        if (request == "stop") {
            ORVIK_THROW(orvik::exception::StopServeConnection, "done with it");
        }
        if (request == "missing") {
            ORVIK_THROW(orvik::exception::NotFound, "no such job");
        }
        struct stat status {};
        return request + (::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) ? ":socket" : ":?");
    }

private:
    RequestHandlerFork& _handler;
};

class RequestHandlerForkModes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RequestHandlerForkModes, ServesReapsAndStopsConnections)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "fork.sock";
    RequestHandlerFork handler("fork", true);
    Server server(handler);
    server.start({RequestHandlerFork::ServeInfoFork(SocketCtx(path), GetParam(), 4, "FK", Service(handler))});
    orvik::SocketClient::waitSocket(path);

    SocketClientBinary client(path, "FK");
    client.connect(ConvertEndian::None);
    EXPECT_EQ(client.request("hello", 5), "hello:socket");

    // The error reply of the base handler; the connection stays open.
    const std::string reply = client.request("missing", 5);
    EXPECT_NE(reply.find(R"("error")"), std::string::npos) << reply;
    EXPECT_NE(reply.find("no such job"), std::string::npos) << reply;

    const pid_t child = std::stoi(client.request("spawn", 5));
    EXPECT_TRUE(palisor::testing::eventually([&] { return !processExists(child); }))
        << "the finished child is reaped on SIGCHLD";

    // StopServeConnection: no reply, the connection is closed, the server goes on.
    client.push("stop");
    EXPECT_THROW(client.pull(5), orvik::exception::Disconnect);
    SocketClientBinary next(path, "FK");
    next.connect(ConvertEndian::None);
    EXPECT_EQ(next.request("again", 5), "again:socket");
}

INSTANTIATE_TEST_SUITE_P(SingleThreadAndPool, RequestHandlerForkModes, ::testing::Values(1u, 2u));

TEST(RequestHandlerFork, ReapsOnlyFinishedChildren)
{
    RequestHandlerFork handler("reap", false);
    SubProcess done({"/bin/true"});
    done.forkBackground();
    SubProcess running({"/bin/sleep", "30"});
    running.forkBackground();
    const pid_t donePid = handler.addForkProcess(std::move(done));
    const pid_t runningPid = handler.addForkProcess(std::move(running));

    std::vector<pid_t> reaped;
    EXPECT_TRUE(palisor::testing::eventually([&] {
        for (pid_t pid : handler.eraseAfterSIGCHID()) {
            reaped.push_back(pid);
        }
        return !reaped.empty();
    }));
    EXPECT_EQ(reaped, std::vector<pid_t>{donePid});
    EXPECT_TRUE(processExists(runningPid));
    ::kill(runningPid, SIGKILL);
    EXPECT_TRUE(
        palisor::testing::eventually([&] { return handler.eraseAfterSIGCHID() == std::vector<pid_t>{runningPid}; }));
}

// Sleeps of at most a millisecond, summed: a child's stop grace runs in a fraction of its length.
struct ShortSleeps {
    static inline std::atomic<uint64_t> requestedMicroseconds{0};
    static void sleep(uint32_t microseconds)
    {
        requestedMicroseconds += microseconds;
        ::usleep(std::min<uint32_t>(microseconds, 1000));
    }
};

TEST(RequestHandlerFork, DestructionStopsChildrenStillRunning)
{
    struct Case {
        const char* name;
        bool inputPipe; // the child ignores the end of its input, so only the signals stop it
        uint64_t leastWaitedMicroseconds;
    };
    const Case cases[] = {{"plain", false, 0}, {"ignores its closed input", true, 2000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortSleeps::requestedMicroseconds = 0;
        const orvik::SleepHook previous = orvik::setSleepHook(&ShortSleeps::sleep);
        pid_t pid = -1;
        {
            RequestHandlerFork handler("stop children", false);
            SubProcess child({"/bin/sleep", "60"});
            if (c.inputPipe) {
                child.pipe(true, false);
            } else {
                child.forkBackground();
            }
            pid = handler.addForkProcess(std::move(child));
            ASSERT_TRUE(processExists(pid));
        }
        orvik::setSleepHook(previous);
        EXPECT_FALSE(processExists(pid)) << "stopped and reaped";
        EXPECT_GE(ShortSleeps::requestedMicroseconds.load(), c.leastWaitedMicroseconds);
        EXPECT_LT(ShortSleeps::requestedMicroseconds.load(), c.leastWaitedMicroseconds + 5000000);
    }
}

TEST(RequestHandlerFork, RefusedEntries)
{
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [] { RequestHandlerFork::ServeInfoFork(SocketCtx(7), 1, 1, "", nullptr); },
        "socket[path: '', port: '7'], port[7], threadCnt[1]");
    RequestHandlerFork handler("empty", false);
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [&] { handler.serve(std::vector<RequestHandlerFork::ServeInfoFork>{}); }, "Empty serve list");
}

} // namespace
