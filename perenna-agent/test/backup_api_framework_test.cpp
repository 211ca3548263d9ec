// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/logger.h"
#include "orvik/target_info.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/test_certificates.h"
#include "stream.pb.h"
#include "support/agent_destination.h"
#include "task.pb.h"
#include "zelmdedup-agent/grpc/backup_api.h"

namespace {

namespace Stream = DedupEngine::Grpc::Backup::Stream;
namespace Task = DedupEngine::Grpc::Backup::Task;
using agent_test::krtDestination;
using agent_test::streamMethod;
using agent_test::taskMethod;
using DedupAgent::Grpc::BackupApi;
using palisor::testing::expectError;
using palisor::testing::LoopbackBackupServer;
using palisor::testing::Outcome;

Outcome unavailable()
{
    return Outcome::status(grpc::StatusCode::UNAVAILABLE, "pod restarting");
}

Stream::CreateStream::Response createdStream()
{
    Stream::CreateStream::Response response;
    response.set_stream_id(3);
    return response;
}

class BackupApiFrameworkTest : public ::testing::Test {
protected:
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    LoopbackBackupServer server;
};

TEST_F(BackupApiFrameworkTest, EveryAttemptOfACallCarriesOneTransactionIdItsRetryCountTheTargetAndTheMarker)
{
    BackupApi api(krtDestination(server.port()), nullptr);
    api.setTargetInfo(orvik::TargetInfo{"volume", "disk-9"});
    api.setServerRepositoryId(77);
    server.script(streamMethod("CreateStream"), {unavailable(), unavailable(), Outcome::reply(createdStream())});

    EXPECT_EQ(api.createStream(std::string(16, '\x5a'), std::nullopt).streamId, 3);

    const auto attempts = server.callsOf(streamMethod("CreateStream"));
    ASSERT_EQ(attempts.size(), 3u);
    const auto transactionId = attempts[0].metadataValue("perennial_transaction_id");
    ASSERT_TRUE(transactionId.has_value());
    EXPECT_NE(*transactionId, "0");
    for (size_t i = 0; i < attempts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(attempts[i].metadataValue("perennial_transaction_id"), transactionId);
        EXPECT_EQ(attempts[i].metadataValue("perennial_retry_count"), std::to_string(i));
        EXPECT_EQ(attempts[i].metadataValue("x_target_type"), "volume");
        EXPECT_EQ(attempts[i].metadataValue("x_target_id"), "disk-9");
        EXPECT_EQ(attempts[i].metadataValue("x_server_repository_id"), "77");
        EXPECT_EQ(attempts[i].metadataValue("perennial_command_id"), "18446744073709551615");
        EXPECT_EQ(attempts[i].metadataValue("perennial_is_resume"), "false");
        EXPECT_EQ(attempts[i].metadataValue("account"), agent_test::Account);
        EXPECT_EQ(attempts[i].metadataValue("token"), agent_test::StreamToken);
    }
    EXPECT_EQ(sleeps.requested().size(), 2u);

    // The marker belongs to that call only: a later call without it sends none, the target stays.
    server.setStanding(streamMethod("GetSuspendInfo"), Outcome::reply(Stream::GetSuspendInfo::Response()));
    api.getSuspendInfo();
    const auto later = server.callsOf(streamMethod("GetSuspendInfo")).back();
    EXPECT_EQ(later.metadataValue("perennial_command_id"), std::nullopt);
    EXPECT_EQ(later.metadataValue("x_target_id"), "disk-9");
    EXPECT_NE(later.metadataValue("perennial_transaction_id"), transactionId);
}

TEST_F(BackupApiFrameworkTest, PodShutdownIsRetriedAfterTheSleepOfItsAttempt)
{
    Json::Value record(Json::objectValue);
    record["name"] = "orvik::exception::server::PodShutdown";
    record["error_code"] = 503;
    record["error_params"] = Json::Value(Json::objectValue);
    record["error_msg"] = "pod backup-0 is shutting down";
    server.script(streamMethod("GetSuspendInfo"), {Outcome::error(grpc::StatusCode::UNAVAILABLE, record),
                                                   Outcome::error(grpc::StatusCode::UNAVAILABLE, record),
                                                   Outcome::reply(Stream::GetSuspendInfo::Response())});
    BackupApi api(krtDestination(server.port()), nullptr);

    api.getSuspendInfo();
    EXPECT_EQ(server.callsOf(streamMethod("GetSuspendInfo")).size(), 3u);
    EXPECT_EQ(sleeps.requested().size(), 2u);

    // Without patience left the error reaches the caller after the first attempt.
    const palisor::testing::ScopedEnv noPatience(orvik::Grpc::PodShutdownMaxRetrySecondsEnvKey, "0");
    server.script(streamMethod("GetSuspendInfo"), {Outcome::error(grpc::StatusCode::UNAVAILABLE, record)});
    EXPECT_THROW(api.getSuspendInfo(), orvik::exception::server::PodShutdown);
}

TEST_F(BackupApiFrameworkTest, KeepAliveIsOneAttemptWithoutAttemptMetadata)
{
    server.script(streamMethod("KeepAlive"), {unavailable()});
    BackupApi api(krtDestination(server.port()), nullptr);

    EXPECT_THROW(api.keepAlive(), orvik::exception::Exception);
    const auto calls = server.callsOf(streamMethod("KeepAlive"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].metadataValue("perennial_transaction_id"), std::nullopt);
    EXPECT_EQ(calls[0].metadataValue("perennial_retry_count"), std::nullopt);
    EXPECT_EQ(calls[0].metadataValue("token"), agent_test::StreamToken);
    EXPECT_TRUE(sleeps.requested().empty());

    Stream::KeepAlive::Response suspended;
    suspended.set_is_server_suspended(true);
    server.script(streamMethod("KeepAlive"), {Outcome::reply(suspended)});
    EXPECT_TRUE(api.keepAlive().is_server_suspended());
}

TEST_F(BackupApiFrameworkTest, AccountAndTokenAreCheckedBeforeAnythingIsSent)
{
    expectError<orvik::exception::InvalidArgument>(
        [&] { BackupApi(krtDestination(server.port(), agent_test::StreamToken, ""), nullptr); }, "accountId empty");
    expectError<orvik::exception::InvalidArgument>(
        [&] { BackupApi::DeleteStream(krtDestination(server.port(), agent_test::StreamToken, ""), false, nullptr); },
        "accountId empty");

    BackupApi tokenless(krtDestination(server.port(), ""), nullptr);
    const std::pair<const char*, std::function<void()>> guarded[] = {
        {"createStream", [&] { tokenless.createStream("uuid", std::nullopt); }},
        {"openForWrite", [&] { tokenless.openForWrite("/a", "", 0, {}, std::nullopt); }},
        {"dedupQuery", [&] { tokenless.dedupQuery({}); }},
        {"writeUpdate", [&] { tokenless.writeUpdate({}); }},
        {"close", [&] { tokenless.close(1, 0); }},
        {"checkpoint", [&] { tokenless.checkpoint({1}); }},
        {"keepAlive", [&] { tokenless.keepAlive(); }},
        {"resumeTask", [&] { tokenless.resumeTask(); }},
        {"connectServer", [&] { tokenless.connectServer("uuid", std::nullopt, {}); }},
        {"getJobIdFromToken", [&] { BackupApi::getJobIdFromToken(krtDestination(server.port(), ""), nullptr); }},
    };
    for (const auto& [name, call] : guarded) {
        SCOPED_TRACE(name);
        expectError<orvik::exception::InvalidArgument>(call, "dedupToken empty");
    }
    EXPECT_TRUE(server.calls().empty());

    // Unguarded calls go out without a token.
    server.setStanding(streamMethod("UploadFingerprint"), Outcome::reply(Stream::UploadFingerprint::Response()));
    tokenless.uploadFingerprint({});
    ASSERT_EQ(server.calls().size(), 1u);
    EXPECT_EQ(server.calls()[0].metadataValue("token"), std::nullopt);
}

TEST_F(BackupApiFrameworkTest, TheAbortedFlagCancelsACallWithoutSendingIt)
{
    const int port = server.port();
    // The flag is one-way for the process, so it is thrown in a child.
    palisor::testing::runInForkedChild([] {},
                                       [port] {
                                           orvik::Grpc::enableAborted();
                                           BackupApi api(krtDestination(port), nullptr);
                                           expectError<orvik::exception::Cancel>([&] { api.getSuspendInfo(); },
                                                                                 "action is aborted");
                                       });
    EXPECT_TRUE(server.calls().empty());
}

TEST(BackupApiTls, AKrtDestinationCallsOverTlsWithTheTestAuthority)
{
    const palisor::testing::TestCertificateAuthority authority("palisor agent test CA");
    const auto serverCert = authority.issueServerCertificate({"agent-backup"});
    LoopbackBackupServer server(LoopbackBackupServer::Tls{serverCert.certificatePem, serverCert.privateKeyPem});
    Stream::GetSuspendInfo::Response suspended;
    suspended.set_is_suspended(true);
    suspended.set_suspend_time(1234);
    server.setStanding(streamMethod("GetSuspendInfo"), Outcome::reply(suspended));

    BackupApi api(
        krtDestination(server.port(), agent_test::StreamToken, agent_test::Account, authority.certificatePem()),
        nullptr);
    const auto answer = api.getSuspendInfo();
    EXPECT_TRUE(answer.is_suspended());
    EXPECT_EQ(answer.suspend_time(), 1234u);
    ASSERT_EQ(server.calls().size(), 1u);
    EXPECT_EQ(server.calls()[0].metadataValue("x-agent-token"), agent_test::AgentCredential);
}

TEST(BackupApiLog, StreamCallsNeverLogTheTokenOrTheCredential)
{
    palisor::testing::CapturedLog<Logger> log("DEFAULT");
    ASSERT_TRUE(log.ready());
    LoopbackBackupServer server;
    server.setStanding(streamMethod("CreateStream"), Outcome::reply(createdStream()));
    server.setStanding(streamMethod("OpenFile"), Outcome::reply(Stream::OpenFile::Response()));
    Stream::Checkpoint::Response checkpointed;
    server.setStanding(streamMethod("Checkpoint"), Outcome::reply(checkpointed));
    Task::ConnectServer::Response connected;
    connected.set_swift_thread_num(2);
    server.setStanding(taskMethod("ConnectServer"), Outcome::reply(connected));

    BackupApi api(krtDestination(server.port()), nullptr);
    api.connectServer("uuid", std::nullopt, {});
    api.createStream("uuid", 5);
    api.openForWrite("/vol/disk", "", 0, {}, std::nullopt);
    api.checkpoint({3, 1});

    EXPECT_TRUE(log.contains("checkpoint stream id list[1,3]"));
    EXPECT_TRUE(log.contains(agent_test::Account));
    EXPECT_FALSE(log.contains(agent_test::StreamToken));
    EXPECT_FALSE(log.contains(agent_test::AgentCredential));
}

} // namespace
