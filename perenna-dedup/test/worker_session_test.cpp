#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "support/worker_test_session.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/client.h"
#include "zelmdedup-engine/worker/error_mapping.h"

using namespace worker_test;
namespace ex = orvik::exception;

namespace {

std::string prefix(uint32_t length)
{
    return std::string(reinterpret_cast<const char*>(&length), 4);
}

std::string framed(const std::string& text)
{
    return prefix(static_cast<uint32_t>(text.size())) + text;
}

const std::string kPreamble = "22 serialization::archive 19 ";

std::string requestBytes(int cmd, const std::string& recordTokens, int lenRawPayLoad = 0)
{
    return framed(kPreamble + "0 0 " + std::to_string(cmd) + " 0 " + std::to_string(lenRawPayLoad)) +
           framed(kPreamble + recordTokens);
}

// A peer that writes raw bytes and reads what comes back until the session closes the connection.
class RawPeer {
public:
    explicit RawPeer(const std::string& path) : _socket(_io) { _socket.connect({path}); }

    void write(const std::string& bytes) { boost::asio::write(_socket, boost::asio::buffer(bytes)); }
    std::string readToEnd()
    {
        std::string bytes;
        boost::system::error_code error;
        boost::asio::read(_socket, boost::asio::dynamic_buffer(bytes), error);
        return bytes;
    }

private:
    boost::asio::io_context _io;
    boost::asio::local::stream_protocol::socket _socket;
};

// Bytes a peer sends and what the session logs before it ends.
struct Case {
    std::string bytes;
    std::string logged;
};

int interrupts = 0;
void countInterrupt(int)
{
    ++interrupts;
}

} // namespace

class WorkerSessionTest : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void connect(Client& client) { client.connect(server.path(), 131072); }

    TestServer server;
    Resp::Notify nerr;
};

TEST_F(WorkerSessionTest, RequestsAreAnsweredInOrder)
{
    Client client;
    connect(client);
    Resp::CheckConnectionAccept accepted;
    client.send(CMD_CHECK_CONNECTION_ACCEPT, Req::CheckConnectionAccept(), accepted, nerr);
    EXPECT_EQ(accepted.err, "");

    for (uint64_t seq = 1; seq <= 3; ++seq) {
        Req::WriteShm write;
        write.seqId = seq;
        write.records.resize(seq);
        client.sendAsync(CMD_WRITE_SHM, write);
    }
    for (uint64_t seq = 1; seq <= 3; ++seq) {
        Resp::WriteShm written;
        int64_t budget = 5000;
        client.recvResponse(CMD_WRITE_SHM, written, nerr, budget);
        EXPECT_EQ(written.seqId, seq);
        EXPECT_GT(budget, 0);
        EXPECT_LE(budget, 5000);
    }

    // A failing handler still answers, with its error as the response's err.
    Resp::Open opened;
    client.send(CMD_OPEN, Req::Open(), opened, nerr);
    EXPECT_THROW(DedupAgent::Backup::check_err_after_response(opened.err, nerr.err), ex::DedupEngine::InvalidStream);
    Req::Open open;
    open.file_path = "/a b";
    client.send(CMD_OPEN, open, opened, nerr);
    EXPECT_EQ(opened.err, "");
    EXPECT_EQ(opened.fileId, 4u);
}

TEST_F(WorkerSessionTest, NotifyIsSteppedOverAndKept)
{
    Client client;
    connect(client);
    Resp::CheckPoint checkpoint;
    client.send(CMD_CHECKPOINT, Req::CheckPoint(), checkpoint, nerr);
    EXPECT_EQ(nerr.err, "pipeline failed");
    EXPECT_TRUE(log().find("[8] recv notify: err[pipeline failed]") != std::string::npos);

    Resp::WriteShm written;
    client.send(CMD_WRITE_SHM, Req::WriteShm(), written, nerr);
    EXPECT_EQ(nerr.err, "");

    // A response under another command number.
    Resp::GetStatistic statistic;
    palisor::testing::expectError<ex::Exception>(
        [&] { client.send(CMD_GET_STATISTIC, Req::GetStatistic(), statistic, nerr); },
        "bad response: [0], response_cmd: [15], need cmd: [10]");
}

TEST_F(WorkerSessionTest, BudgetAccounting)
{
    Client client;
    connect(client);

    // The close is parked by the session until the server answers it.
    client.sendAsync(CMD_CLOSE, Req::Close());
    Resp::Close closed;
    int64_t budget = 0;
    EXPECT_THROW(client.recvResponse(CMD_CLOSE, closed, nerr, budget), ex::Timeout);
    EXPECT_EQ(budget, 0);
    budget = 20;
    palisor::testing::expectError<ex::Timeout>([&] { client.recvResponse(CMD_CLOSE, closed, nerr, budget); },
                                               "timeoutMilli[20]");
    EXPECT_EQ(budget, 0);
    budget = int64_t{1} << 31;
    palisor::testing::expectError<ex::Exception>(
        [&] { client.recvResponse(CMD_CLOSE, closed, nerr, budget); },
        "timeoutMilli[2147483648] is too large, should be less than INT32_MAX");
    EXPECT_EQ(budget, int64_t{1} << 31);

    // Answered now: a zero budget reads a response already waiting.
    server.answerClose();
    ASSERT_TRUE(palisor::testing::eventually([&] {
        budget = 0;
        try {
            client.recvResponse(CMD_CLOSE, closed, nerr, budget);
            return true;
        } catch (const ex::Timeout&) {
            return false;
        }
    }));
    EXPECT_EQ(closed.err, "");

    Resp::WriteShm written;
    client.sendAsync(CMD_WRITE_SHM, Req::WriteShm());
    budget = Client::NoLimit;
    client.recvResponse(CMD_WRITE_SHM, written, nerr, budget);
    EXPECT_EQ(budget, Client::NoLimit);
}

// A request that arrives while receiving is paused waits and runs first on resume.
TEST_F(WorkerSessionTest, PausedSessionParksTheNextRequest)
{
    Client client;
    connect(client);
    client.sendAsync(CMD_CLOSE, Req::Close());
    Req::WriteShm write;
    write.seqId = 42;
    client.sendAsync(CMD_WRITE_SHM, write);
    ASSERT_TRUE(palisor::testing::eventually([&] { return server.handled() == 1; }));

    server.answerClose();
    Resp::Close closed;
    Resp::WriteShm written;
    int64_t budget = 5000;
    client.recvResponse(CMD_CLOSE, closed, nerr, budget);
    client.recvResponse(CMD_WRITE_SHM, written, nerr, budget);
    EXPECT_EQ(written.seqId, 42u);
    EXPECT_EQ(server.handled(), 2);
}

TEST_F(WorkerSessionTest, InterruptedWaitGoesOn)
{
    struct sigaction action {};
    action.sa_handler = countInterrupt;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
    interrupts = 0;

    Client client;
    connect(client);
    client.sendAsync(CMD_CLOSE, Req::Close());
    const pthread_t waiter = ::pthread_self();
    std::thread helper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ::pthread_kill(waiter, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        server.answerClose();
    });
    Resp::Close closed;
    int64_t budget = 5000;
    EXPECT_NO_THROW(client.recvResponse(CMD_CLOSE, closed, nerr, budget));
    helper.join();
    ::sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_EQ(interrupts, 1);
    EXPECT_LT(budget, 5000);
}

TEST_F(WorkerSessionTest, BadRequestsEndTheSessionWithoutAnswer)
{
    const Case cases[] = {
        {requestBytes(16, "0 0"), "bad parameter: [16], lower[0], upper[16]"},
        {requestBytes(0, "0 0"), "bad parameter: [0], lower[0], upper[16]"},
        {requestBytes(-3, "0 0"), "bad parameter: [-3], lower[0], upper[16]"},
        {requestBytes(CMD_NOTIFY, "0 0"), "command not defined[8]"},
        {requestBytes(CMD_CREATE_BACKUP_SESSION, "0 0"), "command not defined[11]"},
        {framed("22 serialization::archive 19 0 0 x") + framed("0"), "exception from archive, size[34]"},
        // A raw payload is refused: no command registers a piece size.
        {requestBytes(CMD_WRITE_SHM, "0 0 1 0 0 0 0 -1", 1) + prefix(4096), "not support raw data without splitting"},
        // A length above the cap: nothing more is read.
        {prefix(MessageWrapper::MaxLen + 1), "message length [67108865] above the limit [67108864]"},
    };
    int ended = 0;
    for (const Case& c : cases) {
        RawPeer peer(server.path());
        peer.write(c.bytes);
        EXPECT_EQ(peer.readToEnd(), "") << c.logged;
        ASSERT_TRUE(palisor::testing::eventually([&] { return server.ended() == ended + 1; })) << c.logged;
        ++ended;
        EXPECT_TRUE(log().find(c.logged) != std::string::npos) << c.logged;
    }
    EXPECT_EQ(server.handled(), 0);

    // The client's end closes between requests: the session ends quietly.
    {
        Client client;
        connect(client);
        Resp::CheckConnectionAccept accepted;
        client.send(CMD_CHECK_CONNECTION_ACCEPT, Req::CheckConnectionAccept(), accepted, nerr);
    }
    EXPECT_TRUE(palisor::testing::eventually([&] { return server.ended() == ended + 1; }));
}

namespace {

// Resident memory of this process, in KiB.
long residentKib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

} // namespace

// Short messages whose numbers declare gigabytes: refused before anything is sized for them.
TEST_F(WorkerSessionTest, LengthsBeyondTheMessageEndTheSessionAsCorrupt)
{
    const Case cases[] = {
        {framed("2000000000 serialization::archive 19 0 0 4 0 0"), "string length[2000000000] in message beyond"},
        {requestBytes(CMD_CHECKPOINT, "0 0 1900000000 abc"), "string length[1900000000] in message beyond"},
        {requestBytes(CMD_OPEN, "0 0 2 /f 0  0 0 0  0  0  0  0 0 100000000 0 0 0 1 2"),
         "collection count[100000000] in message beyond"},
        {requestBytes(CMD_WRITE_SHM, "0 0 9 0 0 50000000 0 0 0 1 2 0 0 0"),
         "collection count[50000000] in message beyond"},
    };
    const long before = residentKib();
    int ended = 0;
    for (const Case& c : cases) {
        const size_t logged = log().size();
        RawPeer peer(server.path());
        peer.write(c.bytes);
        EXPECT_EQ(peer.readToEnd(), "") << c.logged;
        ASSERT_TRUE(palisor::testing::eventually([&] { return server.ended() == ended + 1; })) << c.logged;
        ++ended;
        const std::string lines = log().substr(logged);
        EXPECT_NE(lines.find(c.logged), std::string::npos) << c.logged;
        EXPECT_NE(lines.find("Exception Class [orvik::exception::DataCorrupt]"), std::string::npos) << lines;
    }
    EXPECT_LT(residentKib() - before, 64 * 1024);
    EXPECT_EQ(server.handled(), 0);
}

// Each callback that ends the session logs the failure with its own lines; the session's address
// names it where the header callback logs.
TEST_F(WorkerSessionTest, EachCallbackLogsItsFailureInItsOwnWords)
{
    // The header callback's disconnect line is a debug one.
    Logger::SetCompLevel(Logger::DEFAULT_FLAG, Logger::DEFAULT_COMPONENT, Logger::L_DEBUG);
    const std::string session = R"(\[Server\]\[0x[0-9a-f]+\] )";
    struct Case {
        const char* callback;
        std::string bytes;
        std::string logged;
        std::string notLogged;
    };
    const Case cases[] = {
        {"header, failure", requestBytes(16, "0 0"), session + R"(err \[.*bad parameter: \[16\])", "disconnect"},
        {"header, disconnect", "", session + R"(disconnect \[)", R"(\[Server\] err)"},
        {"body, failure", requestBytes(CMD_CHECK_CONNECTION_ACCEPT, "x"), "exception from archive",
         R"(\[Server\].* err \[)"},
        {"body, disconnect", framed(kPreamble + "0 0 " + std::to_string(CMD_CHECK_CONNECTION_ACCEPT) + " 0 0"),
         R"(\[Server\] disconnect \[)", session},
        {"raw payload, failure", requestBytes(CMD_WRITE_SHM, "0 0 1 0 0 0 0 -1", 1) + prefix(4096),
         R"(\[Server\] err \[.*error: \[Invalid argument\])", session},
        {"raw payload, disconnect", requestBytes(CMD_WRITE_SHM, "0 0 1 0 0 0 0 -1", 1),
         R"(\[Server\] disconnect \[.*error: \[End of file\])", session},
    };
    int ended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callback);
        const size_t before = log().size();
        {
            RawPeer peer(server.path());
            peer.write(c.bytes);
        }
        ASSERT_TRUE(palisor::testing::eventually([&] { return server.ended() == ended + 1; }));
        ++ended;
        const std::string logged = log().substr(before);
        EXPECT_TRUE(std::regex_search(logged, std::regex(c.logged))) << logged;
        EXPECT_FALSE(std::regex_search(logged, std::regex(c.notLogged))) << logged;
    }
}

TEST_F(WorkerSessionTest, PeerOfAnotherUserIsRefused)
{
    ::chmod(server.dir().path().c_str(), 0711);
    ::chmod(server.path().c_str(), 0777);
    const std::string path = server.path();
    const std::string request = requestBytes(CMD_CHECK_CONNECTION_ACCEPT, "0 0");
    palisor::testing::runAsUnprivileged([&] {
        RawPeer peer(path);
        try {
            peer.write(request);
        } catch (const boost::system::system_error&) {
            // The session may refuse and close before the request is even written.
        }
        EXPECT_EQ(peer.readToEnd(), "");
    });
    EXPECT_TRUE(palisor::testing::eventually([&] { return server.ended() == 1; }));
    EXPECT_EQ(server.handled(), 0);
    EXPECT_TRUE(log().find("[Server] refused peer: uid[65534]") != std::string::npos);
}

namespace {

// A worker played by a forked child: it listens on a socket in a scratch directory, accepts one
// connection and exits with what `play` returns for it (killed after 10 s at the latest).
class FakeWorker {
public:
    explicit FakeWorker(const std::function<int(int connection)>& play)
    {
        boost::asio::io_context io;
        boost::asio::local::stream_protocol::acceptor acceptor(io, {_path});
        _pid = ::fork();
        if (_pid == 0) {
            ::alarm(10);
            ::_exit(play(::accept(acceptor.native_handle(), nullptr, nullptr)));
        }
    }
    ~FakeWorker()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            wait();
        }
    }
    FakeWorker(const FakeWorker&) = delete;
    FakeWorker& operator=(const FakeWorker&) = delete;

    const std::string& path() const { return _path; }
    bool started() const { return _pid > 0; }
    void kill() const { ::kill(_pid, SIGKILL); }
    // The child's wait status, once it ended.
    int wait()
    {
        int status = -1;
        if (_pid > 0 && ::waitpid(_pid, &status, 0) == _pid) {
            _pid = -1;
        }
        return status;
    }

private:
    palisor::testing::TempDir _dir;
    std::string _path = _dir / "w.sock";
    pid_t _pid = -1;
};

} // namespace

TEST(WorkerClientTest, ConnectFailures)
{
    palisor::testing::TempDir dir;
    Client client;
    EXPECT_THROW(client.connect(dir / "missing.sock"), ex::Disconnect);
    EXPECT_THROW(client.connect("/" + std::string(120, 'a')), boost::system::system_error);

    {
        TestServer server;
        Client tooLarge;
        palisor::testing::expectError<ex::InvalidArgument>([&] { tooLarge.connect(server.path(), 2147483647u); },
                                                           "size should not >= INT32_MAX [2147483647]");
        Client small;
        EXPECT_NO_THROW(small.connect(server.path(), 1));
    }

    // A listener that is not root never receives the client's requests. The server's thread has ended by now: a child
    // forked while another thread holds the allocator's lock waits on it for good.
    palisor::testing::runAsUnprivileged([] {
        palisor::testing::TempDir own;
        boost::asio::io_context io;
        boost::asio::local::stream_protocol::acceptor acceptor(io, {own / "w.sock"});
        Client client;
        EXPECT_THROW(client.connect(own / "w.sock"), ex::NoPerm);
    });
}

TEST(WorkerClientTest, KilledWorkerIsADisconnect)
{
    FakeWorker worker([](int connection) {
        ::pause();
        return connection < 0 ? 1 : 0;
    });
    ASSERT_TRUE(worker.started());

    Client client;
    client.connect(worker.path());
    client.sendAsync(CMD_WRITE_SHM, Req::WriteShm());
    worker.kill();
    worker.wait();
    Resp::WriteShm written;
    Resp::Notify nerr;
    int64_t budget = 5000;
    const std::string message =
        palisor::testing::messageOf<ex::Disconnect>([&] { client.recvResponse(CMD_WRITE_SHM, written, nerr, budget); });
    EXPECT_TRUE(message.find("socket eof / disconnected, maybe engine worker is killed or coredump, fd[") !=
                std::string::npos)
        << message;
}

// A worker whose answer declares lengths far beyond its bytes: the client sizes nothing for them,
// raises the data-corrupt class and drops the connection.
TEST(WorkerClientTest, LengthsBeyondAnAnswerAreCorruptAndDropTheConnection)
{
    const std::string writeShmHeader = framed(kPreamble + "0 0 " + std::to_string(CMD_WRITE_SHM) + " 0 0");
    const Case cases[] = {
        {framed("2000000000 serialization::archive 19 0 0 5 0 0"), "string length[2000000000] in message beyond"},
        {writeShmHeader + framed(kPreamble + "0 0 1900000000 abc"), "string length[1900000000] in message beyond"},
        {framed(kPreamble + "0 0 " + std::to_string(CMD_NOTIFY) + " 0 0") + framed(kPreamble + "0 0 1800000000 x"),
         "string length[1800000000] in message beyond"},
    };
    const long before = residentKib();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // Answers the first request with the case's bytes; exits 0 once the client has hung up.
        FakeWorker worker([&c](int connection) {
            char request[4096];
            const bool answered =
                connection >= 0 && ::read(connection, request, sizeof request) > 0 &&
                ::write(connection, c.bytes.data(), c.bytes.size()) == static_cast<ssize_t>(c.bytes.size());
            while (answered && ::read(connection, request, sizeof request) > 0) {
            }
            return answered ? 0 : 1;
        });
        ASSERT_TRUE(worker.started());

        Client client;
        client.connect(worker.path());
        client.sendAsync(CMD_WRITE_SHM, Req::WriteShm());
        Resp::WriteShm written;
        Resp::Notify nerr;
        int64_t budget = 5000;
        const std::string message = palisor::testing::messageOf<ex::DataCorrupt>(
            [&] { client.recvResponse(CMD_WRITE_SHM, written, nerr, budget); });
        EXPECT_NE(message.find(c.logged), std::string::npos) << message;
        const int status = worker.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the worker saw the connection end";
    }
    EXPECT_LT(residentKib() - before, 64 * 1024);
}
