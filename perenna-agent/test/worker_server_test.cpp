/*
 * Runs the worker server inside the test process and talks to it through real local sockets. A
 * subclass counts its process hooks instead of acting on them, a guard runs the server's loop on a
 * second thread, and a helper sends one typed request and hands back the answer. Requests reach
 * the control hooks on the loop thread, so a test sets them before that thread starts. Further
 * tests put the statistic client before a hand-made peer and compare a worker's thread pools with
 * its stage list.
 */
#include "zelmdedup-agent/worker/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "module/engine_state.h"
#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "orvik/transfer_agent/rate_limiter.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "support/agent_repository.h"
#include "worker/stage_list.h"
#include "worker/worker_control_session.h"
#include "zelmdedup-agent/backup/statistic.h"
#include "zelmdedup-agent/worker/worker.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/client.h"
#include "zelmdedup-engine/worker/message_wrapper.h"

namespace {

using namespace DedupAgent::Worker;
using palisor::testing::eventually;
using palisor::testing::expectError;
using palisor::testing::TempDir;
namespace ex = orvik::exception;

// A server whose control sessions reach the hooks the test sets, and whose process hooks count.
class CountingServer : public Server {
public:
    using Server::Server;

    WorkerControlHook hook;
    // Atomic because the loop thread raises these counts while the test thread reads them.
    std::atomic<int> stops{0};
    std::atomic<int> afterRemoves{0};
    std::atomic<int> beforeRuns{0};

protected:
    // Ties the session's end back to the server: the done notification calls sessionDoneCB with
    // this session's id, which leads to its removal and to the afterRemoves count. The callback
    // keeps a bare pointer to the server, so the server must outlive it.
    std::shared_ptr<Session> createControlSession(uint64_t sessionId) override
    {
        auto session = std::make_shared<WorkerControlSession>(_pools, hook);
        auto done = std::make_unique<DedupAgent::Parallel::Notify>();
        done->init(getIO().get(), [this, sessionId] { sessionDoneCB(SessionType::Controller, sessionId); });
        session->init(getIO(), std::move(done));
        return session;
    }
    void doBeforeRun() override { ++beforeRuns; }
    void beforeSessionRemove(const std::shared_ptr<Session>&) override {}
    void afterSessionRemove() override { ++afterRemoves; }
    void stopProcess() override { ++stops; }

private:
    std::vector<std::shared_ptr<DedupAgent::Parallel::ThreadPool>> _pools;
};

// Leaves a file at the socket path: preserve keeps it after the temporary guard is gone, and the
// server's constructor needs that reservation to bind.
std::string reserve(const TempDir& dir)
{
    return orvik::ScopedTempFile(orvik::Path(dir / "control.sock"), true).preserve().str();
}

// Runs the server's loop on a thread of its own until the test ends.
class RunningServer {
public:
    explicit RunningServer(CountingServer& server) : _server(server)
    {
        _server.setup();
        _loop = std::thread([this] { _server.run(); });
    }
    // The loop has to be stopped first, because run would otherwise not return and the join would
    // block.
    ~RunningServer()
    {
        _server.getIO()->stop();
        _loop.join();
    }

private:
    CountingServer& _server;
    std::thread _loop;
};

// Resp appears in no parameter, so callers name it, while Req is deduced. A command that failed in
// the worker comes back as text in err; a connection that ended makes send throw.
template <class Resp, class Req> Resp ask(Client& client, Command cmd, const Req& request)
{
    Resp response;
    ResponseCmd::Notify notify;
    client.send(cmd, request, response, notify);
    return response;
}

TEST(WorkerServer, ConstructionNeedsAReservedControlSocketPath)
{
    expectError<ex::InvalidArgument>([] { CountingServer(""); }, "no control socket path []");
    const TempDir dir;
    const std::string missing = dir / "missing.sock";
    // Braces are needed here: with parentheses the statement would declare a variable called
    // missing instead of constructing a server from the path.
    const std::string message = palisor::testing::messageOf<ex::Exception>([&] { CountingServer{missing}; });
    EXPECT_NE(message.find("failed to bind [" + missing + "]"), std::string::npos) << message;
}

TEST(WorkerServer, UnknownSessionsStopTheProcessAndStillCountAsRemoved)
{
    const TempDir dir;
    CountingServer server(reserve(dir));
    server.sessionDoneCB(SessionType::Worker, 99);
    EXPECT_EQ(server.stops.load(), 1);
    EXPECT_EQ(server.afterRemoves.load(), 1);

    auto session = std::make_shared<WorkerControlSession>(
        std::vector<std::shared_ptr<DedupAgent::Parallel::ThreadPool>>{}, WorkerControlHook{});
    server.removeBackupSession(session);
    EXPECT_TRUE(server.getSessions().empty());
    // The removal of a session that was not yet added changed nothing, and the first one added
    // gets id 0.
    EXPECT_EQ(server.addBackupSession(session), 0u);
    server.removeBackupSession(session);
    EXPECT_TRUE(server.getSessions().empty());
}

TEST(WorkerServer, ControlCommandsAreAnsweredAndFailuresKeepTheConnection)
{
    const TempDir dir;
    const std::string controlPath = reserve(dir);
    CountingServer server(controlPath);
    const std::vector<std::shared_ptr<DedupAgent::Parallel::ThreadPool>> noPools;
    std::shared_ptr<Session> streamSession;
    int progressCalls = 0;
    orvik::RateLimiter limiter(1000, 1.0);
    server.hook.createBackupSession = [&] {
        streamSession = std::make_shared<WorkerControlSession>(noPools, WorkerControlHook{});
        return orvik::Path("/streams/" + std::to_string(server.addBackupSession(streamSession)));
    };
    server.hook.getStreamProgress = [&](uint8_t streamId) {
        // The first call succeeds and later ones throw, so one request sent twice yields a good
        // answer and then a failure.
        if (++progressCalls > 1) {
            ORVIK_THROW(ex::NotFound, "No session found (stream id: [%d]).", static_cast<int>(streamId));
        }
        DedupAgent::Backup::StreamProgress progress;
        progress.add("a.img");
        return progress;
    };
    server.hook.changeUploadRate = [&](uint8_t, const std::vector<orvik::TimeRate>& rates) {
        limiter.setTimeRates(rates);
    };
    // Declared after everything the hooks capture by reference, so the loop thread is joined
    // before those locals are destroyed.
    const RunningServer running(server);
    // Read without waiting for the loop thread, so this relies on the hook having run during
    // setup.
    EXPECT_EQ(server.beforeRuns.load(), 1);

    Client client;
    client.connect(controlPath);
    // Ids 0 and 1 are the first control session and the one armed when it was accepted.
    const auto created =
        ask<ResponseCmd::CreateBackupSession>(client, CMD_CREATE_BACKUP_SESSION, RequestCmd::CreateBackupSession());
    EXPECT_EQ(created.err, "");
    EXPECT_EQ(created.sockPath, "/streams/2");

    RequestCmd::BackupProgress progressRequest;
    progressRequest.streamId = 7;
    const auto first = ask<ResponseCmd::BackupProgress>(client, CMD_GET_BACKUP_PROGRESS, progressRequest);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(orvik::fmt::to_json(first.progress)["files_progress"][0]["file_path"].asString(), "a.img");
    const auto second = ask<ResponseCmd::BackupProgress>(client, CMD_GET_BACKUP_PROGRESS, progressRequest);
    // The error travels as text and is turned back into its original class, with the id 7 from the
    // request in the message.
    expectError<ex::NotFound>([&] { DedupAgent::Backup::check_err_after_response(second.err, ""); },
                              "No session found (stream id: [7]).");
    // The record is reused: the failed answer still carries the last good text.
    EXPECT_EQ(second.progress, first.progress);

    // The default request carries no rates, which the limiter rejects. That this answer arrives at
    // all shows the earlier failure left the connection open.
    const auto rate =
        ask<ResponseCmd::ChangeUploadRate>(client, CMD_CHANGE_UPLOAD_RATE, RequestCmd::ChangeUploadRate());
    expectError<ex::InvalidArgument>([&] { DedupAgent::Backup::check_err_after_response(rate.err, ""); },
                                     "timeRates is empty");

    const auto stages =
        ask<ResponseCmd::GetDebugStatistic>(client, CMD_GET_DEBUG_STATISTICS, RequestCmd::GetDebugStatistic());
    EXPECT_EQ(stages.err, "");
    EXPECT_TRUE(stages.stages.empty());
    EXPECT_TRUE(DedupAgent::Backup::Statistic(controlPath).get().empty());
    // Only the statistic client's own connection has ended.
    EXPECT_TRUE(eventually([&] { return server.afterRemoves.load() == 1; }));
    EXPECT_EQ(server.stops.load(), 0);
}

TEST(WorkerServer, AStreamCommandOrAForeignThrowEndsTheControlConnection)
{
    const TempDir dir;
    const std::string controlPath = reserve(dir);
    CountingServer server(controlPath);
    server.hook.createBackupSession = []() -> orvik::Path { throw 42; };
    const RunningServer running(server);

    // Each command needs a client of its own, since the connection does not survive it. Waiting
    // for the removal also settles the count before the next call reads it.
    const auto expectEnded = [&](Command cmd) {
        Client client;
        client.connect(controlPath);
        const int before = server.afterRemoves.load();
        EXPECT_ANY_THROW((ask<ResponseCmd::CreateBackupSession>(client, cmd, RequestCmd::CreateBackupSession())));
        EXPECT_TRUE(eventually([&] { return server.afterRemoves.load() == before + 1; }));
    };
    expectEnded(CMD_GET_STATISTIC);
    expectEnded(CMD_CREATE_BACKUP_SESSION);
    // Ended control sessions count as removed without stopping the process, unlike the unknown
    // worker session tested earlier.
    EXPECT_EQ(server.stops.load(), 0);
}

// A control socket that answers one debug-statistics request with `err`. The caller binds the acceptor, so the
// socket listens before the client connects.
void answerStatisticOnce(boost::asio::local::stream_protocol::acceptor& acceptor, const std::string& err)
{
    ASIO_SOCKET peer(acceptor.get_executor());
    acceptor.accept(peer);
    MessageWrapper wrapper(peer);
    Header header;
    wrapper.deserialize(header, 0);
    RequestCmd::GetDebugStatistic request;
    wrapper.deserialize(request, 0);
    ResponseCmd::GetDebugStatistic response;
    response.err = err;
    header.cmd = CMD_GET_DEBUG_STATISTICS;
    wrapper.serialize(header, response);
}

TEST(WorkerStatisticClient, RaisesTheWorkersErrorAsItsOwnClass)
{
    const TempDir dir;
    struct Case {
        std::string err;
        std::function<void(const std::function<void()>&)> expect;
    };
    // Text that does not parse raises the general DedupException quoting it, while a serialized
    // exception comes back as its own class.
    const Case cases[] = {
        {"{not json",
         [](const std::function<void()>& call) {
             expectError<ex::DedupEngine::DedupException>(call, "parse err json faield [{not json]");
         }},
        {orvik::fmt::to_string(ex::DedupEngine::InvalidStream("stream gone").toJson()),
         [](const std::function<void()>& call) { expectError<ex::DedupEngine::InvalidStream>(call, "stream gone"); }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        // A closed local socket leaves its file behind, and binding to an existing path fails, so
        // each round uses a new name: fake1.sock, then fake2.sock.
        const std::string path = dir / ("fake" + std::to_string(++round) + ".sock");
        boost::asio::io_context io;
        boost::asio::local::stream_protocol::acceptor acceptor(io, boost::asio::local::stream_protocol::endpoint(path));
        std::thread peer([&] { answerStatisticOnce(acceptor, c.err); });
        DedupAgent::Backup::Statistic statistic(path);
        c.expect([&] { statistic.get(); });
        peer.join();
    }
    // With nothing listening the constructor already throws, so no call to get is needed.
    EXPECT_THROW(DedupAgent::Backup::Statistic(dir / "nothing.sock"), ex::Exception);
}

TEST(Worker, PoolsFollowTheStageListAndAreMadeOnce)
{
    const TempDir repo;
    agent_test::createAgentRepository(repo.path());
    const TempDir dir;
    DedupAgent::Worker::Worker worker(reserve(dir), dir / "stream.sock", orvik::Path(repo.path()),
                                      DedupAgent::StreamOperationMode{true, {}}, orvik::AuthInfo::Krt);
    const std::vector<DedupAgent::ModuleType> types = worker.testThreadsType();
    std::vector<DedupAgent::ModuleType> expected;
    // The expected list is built from the same mode, repository and authentication values as the
    // worker, so both must agree in content and order.
    for (const auto& stage :
         getModulesProperties({true, {}}, DedupAgent::AgentRepoInfo::LoadRepoInfo(repo.path()), orvik::AuthInfo::Krt)) {
        expected.push_back(stage.type);
    }
    EXPECT_EQ(types, expected);
    // Asking again must give the same list, not one with the pools added twice.
    EXPECT_EQ(worker.testThreadsType(), types);
    expectError<ex::NotFound>([&] { worker.getStreamProgress(4); }, "No session found (stream id: [4]).");
}

} // namespace
