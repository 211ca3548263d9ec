/*
 * Runs worker sessions on Unix domain sockets and talks to them through the real client, watching
 * the answers, the session state, the socket file and the count of done reports. The fixture
 * starts the session and keeps it in _session, and its done callback feeds _doneReports. A
 * session's end is seen from outside, so the tests poll with eventually() before they look at the
 * results. The last test builds the session's inner state directly, with no client at all.
 */
#include "zelmdedup-agent/worker/worker_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <filesystem>
#include <string>

#include "orvik/exception/exception"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "support/worker_session_fixture.h"
#include "worker/worker_session_impl.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/client.h"
#include "zelmdedup-engine/worker/error_mapping.h"

namespace {

using namespace DedupAgent::Worker;
using palisor::testing::eventually;
using palisor::testing::expectError;
namespace ex = orvik::exception;

using WorkerSessionTest = agent_test::WorkerSessionFixture;

// One blocking round trip. An empty result means the session accepted the connection; otherwise it
// holds the serialized error, which check_err_after_response() can turn back into an exception.
std::string checkConnection(Client& client)
{
    ResponseCmd::CheckConnectionAccept response;
    ResponseCmd::Notify notify;
    client.send(CMD_CHECK_CONNECTION_ACCEPT, RequestCmd::CheckConnectionAccept(), response, notify);
    return response.err;
}

bool exists(const std::string& path)
{
    // The error_code overload keeps a missing path from throwing, and symlink_status() looks at
    // the entry itself, so a dangling link still counts as existing.
    std::error_code ignored;
    return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found;
}

TEST_F(WorkerSessionTest, AcceptsOneClientAndEndsWhenItGoesAway)
{
    const std::string path = reserveSocketPath();
    WorkerSession& session = startSession(path);
    EXPECT_EQ(session.name(), "");
    EXPECT_EQ(session.getState(), NOT_OPENED);
    EXPECT_FALSE(session.hasStreamID());
    expectError<ex::InvalidArgument>([&] { session.getStreamID(); }, "bad parameter");
    expectError<ex::InvalidArgument>([&] { session.getStreamProgress(); }, "bad parameter");

    auto client = std::make_unique<Client>();
    client->connect(path);
    EXPECT_EQ(checkConnection(*client), "");
    // Asking twice shows that the check leaves the session in a state that still admits it.
    EXPECT_EQ(checkConnection(*client), "");

    // A second client waits in the backlog and is never answered.
    Client second;
    second.connect(path);
    second.sendAsync(CMD_CHECK_CONNECTION_ACCEPT, RequestCmd::CheckConnectionAccept());
    ResponseCmd::CheckConnectionAccept response;
    ResponseCmd::Notify notify;
    // A finite budget makes the receive give up; the missing answer is the expected result here.
    int64_t budget = 200;
    EXPECT_ANY_THROW(second.recvResponse(CMD_CHECK_CONNECTION_ACCEPT, response, notify, budget));

    // Destroying the client closes its connection, which is what ends the session: one done
    // report, state CANCEL, and the socket file removed.
    client.reset();
    EXPECT_TRUE(eventually([&] { return _doneReports.load() == 1; }));
    EXPECT_EQ(session.getState(), CANCEL);
    EXPECT_TRUE(eventually([&] { return !exists(path); }));
    // Releasing twice, and then destroying the session, must not raise the done count above one.
    session.releaseBeforeExit();
    session.releaseBeforeExit();
    _session.reset();
    EXPECT_EQ(_doneReports.load(), 1);
}

TEST_F(WorkerSessionTest, EndsAndReportsDoneBeforeAnyClientConnected)
{
    const std::string path = reserveSocketPath();
    WorkerSession& session = startSession(path);
    session.notifyToEnd();
    // The second request to end falls on a session that is already ending and must not produce a
    // second report.
    session.notifyToEnd();
    EXPECT_TRUE(eventually([&] { return _doneReports.load() == 1; }));
    EXPECT_EQ(session.getState(), CANCEL);
    EXPECT_TRUE(eventually([&] { return !exists(path); }));
    EXPECT_EQ(_doneReports.load(), 1);
}

TEST_F(WorkerSessionTest, CommandsWithoutAHandlerEndTheSession)
{
    for (const Command cmd : {CMD_OPEN, CMD_NOTIFY, CMD_CREATE_BACKUP_SESSION}) {
        SCOPED_TRACE(cmd);
        // The counter belongs to the fixture and survives the loop, so it starts at zero again for
        // each command's session.
        _doneReports = 0;
        const std::string path = reserveSocketPath();
        startSession(path);
        Client client;
        client.connect(path);
        // The same request body goes with every command; only the command number changes between
        // rounds.
        client.sendAsync(cmd, RequestCmd::CheckConnectionAccept());
        EXPECT_TRUE(eventually([&] { return _doneReports.load() == 1; }));
        // Removed as the worker removes a session that reported done: the client sees the end.
        _session.reset();
        ResponseCmd::CheckConnectionAccept response;
        ResponseCmd::Notify notify;
        EXPECT_THROW(client._syncReadResponse(cmd, response, notify, 0), ex::Disconnect);
    }
}

TEST_F(WorkerSessionTest, AFatalErrorOfTheEngineIsAnsweredAndKept)
{
    const std::string path = reserveSocketPath();
    startSession(path);
    Client client;
    client.connect(path);
    // The error is set on the shared engine state, not on the session, and reaches the client
    // through the next answer.
    _es->setGlobalFatalError(std::make_exception_ptr(ex::NoSpace("pool full")));
    // Two rounds show that answering does not use the error up. The session stays alive too, as
    // the done count remains zero.
    for (int round = 0; round < 2; ++round) {
        const std::string err = checkConnection(client);
        expectError<ex::NoSpace>([&] { DedupAgent::Backup::check_err_after_response(err, ""); }, "pool full");
    }
    EXPECT_EQ(_doneReports.load(), 0);
}

TEST_F(WorkerSessionTest, SocketPathMustExistAndFitTheAddress)
{
    // Pads the directory with 'p' up to the wanted total. The length must exceed that of the
    // directory, or the unsigned subtraction wraps around.
    const auto pathOfLength = [&](size_t length) {
        const std::string dir = _sockets.path() + "/";
        return dir + std::string(length - dir.size(), 'p');
    };
    {
        // On Linux a socket address holds 108 bytes including the terminating null, so 107
        // characters are the longest path that fits and 108 must fail.
        const std::string longest = pathOfLength(107);
        // The path has to exist beforehand, because the session unlinks it on start; the
        // missing.sock case below fails at that very step.
        palisor::testing::writeFile(longest, "");
        startSession(longest);
        Client client;
        client.connect(longest);
        EXPECT_EQ(checkConnection(client), "");
        _session.reset();
    }
    const std::string tooLong = pathOfLength(108);
    palisor::testing::writeFile(tooLong, "");
    EXPECT_THROW(startSession(tooLong), boost::system::system_error);

    const std::string missing = _sockets / "missing.sock";
    const std::string message = palisor::testing::messageOf<ex::FileNotExist>([&] { startSession(missing); });
    EXPECT_NE(message.find("failed to unlink [" + missing + "]"), std::string::npos) << message;
}

// With no stream attached, the name is simply empty, while accessors that need a stream throw
// InvalidArgument and do not dereference a null pointer.
TEST_F(WorkerSessionTest, FreshStateHasNoStreamAndItsAccessorsRefuse)
{
    const std::string path = reserveSocketPath();
    WorkerSession::impl state(orvik::Path(path), _es, _pools);
    EXPECT_EQ(state.st.state, NOT_OPENED);
    EXPECT_FALSE(state.pStream);
    EXPECT_FALSE(state.pChain);
    EXPECT_FALSE(state.st.pShmWriteData);
    EXPECT_FALSE(state.st.curOpenFile);
    EXPECT_FALSE(state.st.err.has());
    EXPECT_EQ(state.getStreamName(), "");
    expectError<ex::InvalidArgument>([&] { state.getStreamID(); }, "bad parameter");
    expectError<ex::InvalidArgument>([&] { state.getStreamState(); }, "bad parameter");
    expectError<ex::InvalidArgument>([&] { state.repoConst(); }, "bad parameter");
    expectError<ex::InvalidArgument>([&] { state.getAuth(); }, "bad parameter");
}

} // namespace
