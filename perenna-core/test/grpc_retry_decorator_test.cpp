// Starts threads: the loopback server's, and calls that wait in back-off.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup_service.grpc.pb.h"
#include "file.pb.h"
#include "grpc/file_api.h"
#include "health.pb.h"
#include "orvik/api_retry/retry_policy.h"
#include "orvik/api_retry/retry_wait_stopper.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/fmt/json.h"
#include "orvik/grpc/util.h"
#include "orvik/utility"
#include "palisor/testing/environment.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/backup_methods.h"
#include "support/captured_core_log.h"
#include "support/grpc_destination.h"
#include "support/thrown.h"

namespace {

namespace File = DedupEngine::Grpc::Backup::File;
namespace Health = DedupEngine::Grpc::Backup::Health;
namespace server = orvik::exception::server;
using namespace std::chrono_literals;
using core_test::StatFileMethod;
using orvik::RetryPolicy;
using palisor::testing::Outcome;

Json::Value podShutdownRecord()
{
    Json::Value record(Json::objectValue);
    record["name"] = "orvik::exception::server::PodShutdown";
    record["error_code"] = 503;
    record["error_params"] = Json::Value(Json::objectValue);
    record["error_msg"] = "pod backup-0 is shutting down";
    return record;
}

Outcome unavailable()
{
    return Outcome::status(grpc::StatusCode::UNAVAILABLE, "pod restarting");
}

Outcome podShutdown()
{
    return Outcome::error(grpc::StatusCode::UNAVAILABLE, podShutdownRecord());
}

Outcome statReply()
{
    File::StatFile::Response response;
    response.set_status(2);
    response.set_file_size(4096);
    return Outcome::reply(response);
}

size_t countOf(const std::vector<std::string>& lines, const std::string& text)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class GrpcRetryDecoratorTest : public core_test::CoreLogTest {
protected:
    std::pair<orvik::FileStatus, uint64_t> statFile(std::shared_ptr<RetryPolicy> policy = nullptr)
    {
        DedupAgent::Grpc::FileApi api(auth, std::move(policy));
        return api.getFileStatusAndSize("/pool/bucket.0", std::string("conn-1"));
    }

    palisor::testing::LoopbackBackupServer server;
    orvik::AuthInfo auth = core_test::destination(orvik::AuthInfo::Krt, "127.0.0.1", server.port());
};

TEST_F(GrpcRetryDecoratorTest, RetriesUnavailableAndSucceedsOnTheThirdAttemptOfOneTransaction)
{
    server.script(StatFileMethod, {unavailable(), unavailable().withTraceId("trace-2"), statReply()});
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;

    EXPECT_EQ(statFile(), std::make_pair(orvik::FileStatus::Complete, uint64_t{4096}));

    const auto calls = server.callsOf(StatFileMethod);
    ASSERT_EQ(calls.size(), 3u);
    const auto transactionId = calls[0].metadataValue("perennial_transaction_id");
    ASSERT_TRUE(transactionId.has_value());
    EXPECT_NE(*transactionId, "0");
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].metadataValue("perennial_transaction_id"), transactionId);
        EXPECT_EQ(calls[i].metadataValue("perennial_retry_count"), std::to_string(i));
        EXPECT_EQ(calls[i].metadataValue("x-agent-token"), core_test::TestCredToken);
    }
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{1000000, 2000000}));

    const auto lines = _log.lines();
    EXPECT_EQ(countOf(lines, "transfer failed, traceId["), 2u);
    EXPECT_EQ(countOf(lines, "traceId[nullopt], exception[orvik::exception::server::GrpcUnavailable], grpc "
                             "status[UNAVAILABLE] [send [" +
                                 std::string(StatFileMethod) +
                                 "] failed, detail[pod restarting]], retry[0] maxRetry[15]"),
              1u);
    EXPECT_EQ(countOf(lines, "traceId[trace-2]"), 1u);
    EXPECT_EQ(countOf(lines, "retry[1] maxRetry[15]"), 1u);
    EXPECT_EQ(_log.text().find(core_test::TestCredToken), std::string::npos);

    // A second call draws its own transaction id.
    server.script(StatFileMethod, {statReply()});
    statFile();
    EXPECT_NE(server.callsOf(StatFileMethod).back().metadataValue("perennial_transaction_id"), transactionId);
}

TEST_F(GrpcRetryDecoratorTest, PodShutdownRecordRaisesItsClassOnceThePatienceIsSpent)
{
    server.setStanding(StatFileMethod, podShutdown());
    const palisor::testing::ScopedEnv noPatience(orvik::Grpc::PodShutdownMaxRetrySecondsEnvKey, "0");

    const auto thrown = core_test::thrownBy([&] { statFile(); });
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(thrown->name, "orvik::exception::server::PodShutdown");
    EXPECT_EQ(thrown->errorCode, 503);
    EXPECT_EQ(thrown->message, "send [" + std::string(StatFileMethod) + "] failed, detail[" +
                                   orvik::fmt::to_string(podShutdownRecord()) + "]");
    EXPECT_EQ(server.callsOf(StatFileMethod).size(), 1u);
}

TEST_F(GrpcRetryDecoratorTest, PodShutdownWaitsUseTheAttemptIndexAndOtherFailuresRestartThePatience)
{
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    server.script(StatFileMethod, {podShutdown(), podShutdown(), statReply()});
    EXPECT_NO_THROW(statFile());
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{1000000, 2000000}));
    EXPECT_EQ(countOf(_log.lines(), "transfer failed"), 0u);

    // Patience of one second: the first wait uses it up, an UNAVAILABLE in between gives it back.
    const palisor::testing::ScopedEnv oneSecond(orvik::Grpc::PodShutdownMaxRetrySecondsEnvKey, "1");
    server.script(StatFileMethod, {podShutdown(), unavailable(), podShutdown(), statReply()});
    EXPECT_NO_THROW(statFile());
    server.script(StatFileMethod, {podShutdown(), podShutdown()});
    EXPECT_THROW(statFile(), server::PodShutdown);
    // The first call's 1 + 2, then 1 (pod), 1 (back-off), 3 (pod at index 2), then 1 (pod).
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{1000000, 2000000, 1000000, 1000000, 3000000, 1000000}));

    const palisor::testing::ScopedEnv malformed(orvik::Grpc::PodShutdownMaxRetrySecondsEnvKey, "12s");
    const size_t before = server.calls().size();
    EXPECT_THROW(statFile(), orvik::exception::InvalidArgument);
    EXPECT_EQ(server.calls().size(), before);
}

TEST_F(GrpcRetryDecoratorTest, APassedDeadlineGivesTheTimeoutClass)
{
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    server.setStanding(core_test::CheckConnectionMethod,
                       Outcome::reply(Health::CheckConnection::Response()).after(300ms));
    const auto stub = DedupEngine::Grpc::BackupService::V1::BackupHealth::NewStub(orvik::Grpc::createChannel(auth));
    int attempts = 0;
    EXPECT_THROW(orvik::Grpc::grpcServiceRetryDecorator(
                     auth,
                     [&](int, grpc::ClientContext* context) {
                         ++attempts;
                         context->set_deadline(std::chrono::system_clock::now() + 50ms);
                         Health::CheckConnection::Response response;
                         orvik::Grpc::checkResponse(
                             *context, stub->CheckConnection(context, Health::CheckConnection::Request(), &response));
                     },
                     RetryPolicy::GetGrpcFixedTimesRetryPolicy(1, orvik::exponential_retry_seconds, {}),
                     orvik::Grpc::Header()),
                 server::GrpcDeadlineExceeded);
    EXPECT_EQ(attempts, 2);
}

TEST_F(GrpcRetryDecoratorTest, AStopperCancelsAWaitingRetryAtOnce)
{
    server.setStanding(StatFileMethod, unavailable());
    const auto tenMinutes = [](unsigned int) { return 600u; };
    auto call = std::async(std::launch::async, [&] {
        return core_test::reasonOf<orvik::exception::Cancel>(
            [&] { statFile(RetryPolicy::GetGrpcFixedTimesRetryPolicy(5, tenMinutes, 7)); });
    });
    ASSERT_TRUE(server.waitForCalls(1, 10s));

    const auto start = std::chrono::steady_clock::now();
    const orvik::RetryStopper stopper(7);
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(call.get(), "Retry wait is canceled");
    EXPECT_EQ(server.callsOf(StatFileMethod).size(), 1u);
}

TEST_F(GrpcRetryDecoratorTest, ForeignExceptionsAreWrappedAfterOneAttempt)
{
    int attempts = 0;
    const auto run = [&](std::function<void()> fail) {
        return core_test::reasonOf<orvik::exception::Exception>([&] {
            orvik::Grpc::grpcServiceRetryDecorator(
                auth, [&](int, grpc::ClientContext*) { ++attempts, fail(); }, nullptr, orvik::Grpc::Header());
        });
    };
    EXPECT_EQ(run([] { throw std::runtime_error("boom"); }),
              "transfer failed, traceId[nullopt], std::exception, [boom], retry[0] authinfo[" + auth.debugStr() + "]");
    EXPECT_EQ(run([] { throw 42; }),
              "transfer failed, traceId[nullopt], unkown exception, retry[0] authinfo[" + auth.debugStr() + "]");
    EXPECT_EQ(attempts, 2);
}

TEST(OvxServiceRetryDecorator, RetriesTheRetryableClassesThreeTimesByDefault)
{
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    int attempts = 0;
    EXPECT_THROW(orvik::Grpc::ovxServiceRetryDecorator(
                     orvik::Grpc::Header(),
                     [&](int attempt, grpc::ClientContext* context) {
                         EXPECT_EQ(attempt, attempts++);
                         EXPECT_NE(context, nullptr);
                         throw server::GrpcDeadlineExceeded("slow");
                     },
                     nullptr),
                 server::GrpcDeadlineExceeded);
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{1000000, 2000000, 3000000}));
}

TEST(EnableAborted, EndsEveryLaterAttemptBeforeItsBodyRuns)
{
    // The switch is one-way for the process, so it is thrown in a child.
    palisor::testing::runInForkedChild(
        [] {},
        [] {
            orvik::Grpc::enableAborted();
            const auto local = core_test::destination(orvik::AuthInfo::Local, "127.0.0.1", 1);
            bool ran = false;
            const auto body = [&](int, grpc::ClientContext*) { ran = true; };
            EXPECT_EQ(core_test::reasonOf<orvik::exception::Cancel>(
                          [&] { orvik::Grpc::grpcServiceRetryDecorator(local, body, nullptr, orvik::Grpc::Header()); }),
                      "action is aborted");
            EXPECT_EQ(core_test::reasonOf<orvik::exception::Cancel>(
                          [&] { orvik::Grpc::ovxServiceRetryDecorator(orvik::Grpc::Header(), body, nullptr); }),
                      "action is aborted");
            EXPECT_FALSE(ran);
        });
}

// The abort ends a call under way at once, whatever the server does: an attempt the server holds, which logs no
// failure, and a back-off between attempts. The switch is one-way for the process, so each row runs in a child.
TEST(EnableAborted, EndsTheCallUnderWayAtOnce)
{
    struct Row {
        const char* name;
        void (*arrange)(palisor::testing::LoopbackBackupServer&);
        const char* reason;
        size_t failuresLogged;
    };
    const std::vector<Row> rows = {
        {"held attempt", [](palisor::testing::LoopbackBackupServer& server) { server.hold(StatFileMethod); },
         "action is aborted", 0},
        {"back-off",
         [](palisor::testing::LoopbackBackupServer& server) { server.setStanding(StatFileMethod, unavailable()); },
         "Retry wait is canceled", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        palisor::testing::runInForkedChild(
            [] {},
            [&] {
                palisor::testing::TempDir dir;
                core_test::CapturedCoreLog log(dir / "test.log");
                palisor::testing::LoopbackBackupServer server;
                row.arrange(server);
                const auto auth = core_test::destination(orvik::AuthInfo::Krt, "127.0.0.1", server.port());
                const auto tenMinutes = [](unsigned int) { return 600u; };
                auto call = std::async(std::launch::async, [&] {
                    return core_test::reasonOf<orvik::exception::Cancel>([&] {
                        DedupAgent::Grpc::FileApi(auth, RetryPolicy::GetGrpcFixedTimesRetryPolicy(5, tenMinutes, {}))
                            .getFileStatusAndSize("/pool/bucket.0", std::string("conn-1"));
                    });
                });
                // The attempt waits at the server, or its failure was logged before the back-off.
                const bool reached = palisor::testing::eventually(
                    [&] { return server.heldCalls(StatFileMethod) > 0 || countOf(log.lines(), "transfer failed") > 0; },
                    10s);
                orvik::Grpc::enableAborted();
                const bool ended = call.wait_for(5s) == std::future_status::ready;
                // Whatever still waits is let go, so that a failing row ends.
                server.release(StatFileMethod);
                const orvik::RetryStopper letGo(std::nullopt);
                const std::string reason = call.get();
                ASSERT_TRUE(reached) << "the server has the call";
                EXPECT_TRUE(ended) << "the abort ends the call";
                EXPECT_EQ(reason, row.reason);
                EXPECT_LE(server.callsOf(StatFileMethod).size(), 1u) << "nothing is tried again";
                EXPECT_EQ(countOf(log.lines(), "transfer failed"), row.failuresLogged) << log.text();
            });
    }
}

} // namespace
