/*
 * Runs the keep-alive against a loopback backup server and checks when it calls, when it signals a
 * suspension and when it refuses to start. Each test sets the period through an environment
 * variable, records sleeps through a hook, and then lets a KeepAlive live for one inner scope
 * while it watches the server's call count. A suspended answer travels from the server through the
 * keep-alive to the shared notification, whose callback raises a counter on the fixture's event
 * loop thread. The loop must therefore run before a test starts and be stopped before the stream
 * and engine state go.
 */
#include "zelmdedup-agent/suspend_resume/keep_alive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "module/engine_state.h"
#include "module/stream_state.h"
#include "orvik/exception/exception"
#include "orvik/utility"
#include "palisor/testing/environment.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/temp_dir.h"
#include "stream.pb.h"
#include "support/agent_destination.h"
#include "support/agent_repository.h"
#include "zelmdedup-engine/parallel/notify.h"

namespace {

using namespace DedupAgent;
using palisor::testing::Outcome;
namespace Stream = DedupEngine::Grpc::Backup::Stream;

// Builds a successful answer whose one varying field is the suspended flag, the part of the reply
// these tests steer.
Outcome keptAlive(bool suspended)
{
    Stream::KeepAlive::Response response;
    response.set_is_server_suspended(suspended);
    return Outcome::reply(response);
}

class KeepAliveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        agent_test::createAgentRepository(_root.path());
        _es = std::make_unique<EngineState>(orvik::Path(_root.path()), StreamOperationMode{true, {}},
                                            orvik::AuthInfo::Krt, [](bool) {});
        _stream = std::make_unique<StreamState>(*_es, agent_test::krtDestination(_server.port()), nullptr);
        // The notification is tied to the event loop before a KeepAlive can hold it, so a signal
        // finds a callback to run.
        _suspend->init(&_io, [this] { ++_suspends; });
        _loop = std::thread([this] { _io.run(); });
    }
    void TearDown() override
    {
        // Dropping the guard lets run() return once no work is left; joining first would wait
        // forever. The stream goes next because it was built on the engine state.
        _guard.reset();
        _loop.join();
        _stream.reset();
        _es->releaseBeforeExit();
    }
    size_t keepAliveCalls() const { return _server.callsOf(agent_test::streamMethod("KeepAlive")).size(); }

    palisor::testing::TempDir _root;
    palisor::testing::LoopbackBackupServer _server;
    palisor::testing::StatefulBackupService _service{_server};
    std::unique_ptr<EngineState> _es;
    std::unique_ptr<StreamState> _stream;
    boost::asio::io_context _io;
    // Declared after the io_context because members are built in order and this one takes its
    // executor. Without it run() could return at once for want of work.
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _guard =
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(_io.get_executor());
    std::thread _loop;
    std::shared_ptr<Parallel::Notify> _suspend = std::make_shared<Parallel::Notify>();
    // Atomic because the loop thread increments it while the test thread reads it.
    std::atomic<int> _suspends{0};
};

TEST_F(KeepAliveTest, TheFirstCallIsMadeAtOnceAndTheNextAfterThePeriod)
{
    palisor::testing::ScopedEnv period("UNITTEST_KEEPALIVE_INTERVAL_SECONDS", std::nullopt);
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    {
        // The inner scope destroys the keep-alive before the recorded sleeps are read.
        SuspendResume::KeepAlive keepAlive(*_stream, _suspend);
        ASSERT_TRUE(palisor::testing::eventually([&] { return keepAliveCalls() >= 2; }));
    }
    // The 600 seconds between the first two calls were slept in steps.
    uint64_t slept = 0;
    // Sleeps made after the second call may be recorded too, so the sum stops at the first step
    // reaching 600,000,000 microseconds. A step that overshot the period would fail the equality
    // below.
    for (const uint32_t microseconds : sleeps.requested()) {
        slept += microseconds;
        if (slept >= 600'000'000) {
            break;
        }
    }
    EXPECT_EQ(slept, 600'000'000u);
    EXPECT_EQ(_suspends.load(), 0);
}

TEST_F(KeepAliveTest, ASuspendedStreamIsSignalledOnceAndFailuresWaitForTheNextPeriod)
{
    palisor::testing::ScopedEnv period("UNITTEST_KEEPALIVE_INTERVAL_SECONDS", "1");
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    _server.script(agent_test::streamMethod("KeepAlive"),
                   {keptAlive(false), Outcome::status(grpc::StatusCode::UNAVAILABLE, "down"), keptAlive(true),
                    keptAlive(true), keptAlive(true)});
    {
        SuspendResume::KeepAlive keepAlive(*_stream, _suspend);
        // Five answers are scripted, so a sixth call shows that the fifth has been dealt with.
        ASSERT_TRUE(palisor::testing::eventually([&] { return keepAliveCalls() >= 6; }));
    }
    ASSERT_TRUE(palisor::testing::eventually([&] { return _suspends.load() == 1; }));
    // One attempt a period: the failed call was not retried within its tick.
    EXPECT_GE(sleeps.requested().size(), 5u * 10u);
    EXPECT_EQ(_suspends.load(), 1);
}

TEST_F(KeepAliveTest, WithoutANotificationTheServerIsOnlyKeptAlive)
{
    palisor::testing::ScopedEnv period("UNITTEST_KEEPALIVE_INTERVAL_SECONDS", "1");
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    _server.script(agent_test::streamMethod("KeepAlive"), std::vector<Outcome>(5, keptAlive(true)));
    {
        // A null notification is a valid argument: suspended answers then have nobody to tell, and
        // the calls go on.
        SuspendResume::KeepAlive keepAlive(*_stream, nullptr);
        ASSERT_TRUE(palisor::testing::eventually([&] { return keepAliveCalls() >= 3; }));
    }
    EXPECT_EQ(_suspends.load(), 0);
}

TEST_F(KeepAliveTest, APeriodThatIsNoNumberFailsTheConstruction)
{
    palisor::testing::ScopedEnv period("UNITTEST_KEEPALIVE_INTERVAL_SECONDS", "soon");
    // The value is parsed in the constructor, so the error reaches the caller and no call is made.
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [&] { SuspendResume::KeepAlive keepAlive(*_stream, _suspend); }, "");
    EXPECT_EQ(keepAliveCalls(), 0u);
}

} // namespace
