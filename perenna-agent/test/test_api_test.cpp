// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "copy.pb.h"
#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "orvik/target_info.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "support/agent_destination.h"
#include "support/grpc_keeping_child.h"
#include "support/rpc_cases.h"
#include "task.pb.h"
#include "test_api.pb.h"
#include "version.pb.h"
#include "zelmdedup-agent/grpc/test_api.h"

namespace {

namespace TestService = DedupEngine::Grpc::Backup::Test;
namespace Copy = DedupEngine::Grpc::Backup::Copy;
namespace Task = DedupEngine::Grpc::Backup::Task;
namespace Version = DedupEngine::Grpc::Backup::Version;
using agent_test::Done;
using agent_test::requestBytes;
using agent_test::text;
using DedupAgent::Grpc::TestApi;
using palisor::testing::Outcome;

std::string testMethod(const std::string& rpc)
{
    return agent_test::backupMethod("BackupTest", rpc);
}

struct TestApiCalls {
    void eachMethodSendsItsRequestToItsPathAndConvertsTheAnswer();
#ifdef PALISOR_TEST_API_REMOTE_ACTIONS
    void remoteActionsLogTheCommandButNeitherArgumentsNorPaths();
#endif
    void fileProgressSumsTheBackupServicesFileStatistics();

    palisor::testing::LoopbackBackupServer server;
    TestApi api{agent_test::krtDestination(server.port()), orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt)};
};

void TestApiCalls::eachMethodSendsItsRequestToItsPathAndConvertsTheAnswer()
{
    Copy::EnsureConnectionConfig::Response configZero;
    configZero.set_connection_config_id(0);
    TestService::GeneratePrivateKey::Response key;
    key.set_key_id(4);
    key.set_key("private-key-pem");

    std::vector<agent_test::RpcCase> cases = {
        {"ensureConnectionConfig: a present 0 with a present Backup type", testMethod("EnsureConnectionConfig"),
         Outcome::reply(configZero), [&] { return text(api.ensureConnectionConfig("conn-7", Version::Backup)); },
         requestBytes<Copy::EnsureConnectionConfig::Request>([](auto& r) {
             r.set_connection_id("conn-7");
             r.set_version_type(Version::Backup);
         }),
         "0"},
        {"ensureConnectionConfig: no configuration is not found, not a crash", testMethod("EnsureConnectionConfig"),
         Outcome::reply(Copy::EnsureConnectionConfig::Response()),
         [&] { return text(api.ensureConnectionConfig("conn-7", std::nullopt)); },
         requestBytes<Copy::EnsureConnectionConfig::Request>([](auto& r) { r.set_connection_id("conn-7"); }),
         "throws orvik::exception::NotFound"},
        {"generatePrivateKey", testMethod("GeneratePrivateKey"), Outcome::reply(key),
         [&] { return text(api.generatePrivateKey()); }, "", text(key)},
        {"terminateJob", testMethod("TerminateJob"), Outcome::reply(TestService::TerminateJob::Response()),
         [&] {
             api.terminateJob();
             return Done;
         },
         "", Done},
        {"setAgentAction: an empty target still travels", testMethod("SetAgentAction"),
         Outcome::reply(TestService::SetAgentAction::Response()),
         [&] {
             api.setAgentAction(Task::None, orvik::TargetInfo{});
             return Done;
         },
         std::string("\x12\x00", 2), Done},
        {"setAgentAction", testMethod("SetAgentAction"), Outcome::reply(TestService::SetAgentAction::Response()),
         [&] {
             api.setAgentAction(Task::Compact, orvik::TargetInfo{"volume", "disk-9"});
             return Done;
         },
         requestBytes<TestService::SetAgentAction::Request>([](auto& r) {
             r.set_action(Task::Compact);
             r.mutable_target_info()->set_target_type("volume");
             r.mutable_target_info()->set_target_id("disk-9");
         }),
         Done},
        {"dumpWormDbFile(Backup) leaves the zero value off the wire", testMethod("DumpWormDbFile"),
         Outcome::reply(TestService::DumpWormDbFile::Response()),
         [&] {
             api.dumpWormDbFile(TestService::DumpWormDbFile::Backup);
             return Done;
         },
         "", Done},
        {"setRecoveryMap keeps the order", testMethod("SetRecoveryMap"),
         Outcome::reply(TestService::SetRecoveryMap::Response()),
         [&] {
             api.setRecoveryMap("acct-2", {"acct-1", "acct-0"});
             return Done;
         },
         requestBytes<TestService::SetRecoveryMap::Request>([](auto& r) {
             r.set_active_account("acct-2");
             r.add_archived_accounts("acct-1");
             r.add_archived_accounts("acct-0");
         }),
         Done},
        {"updateSaasSetting with nothing set still calls", testMethod("UpdateSaasSetting"),
         Outcome::reply(TestService::UpdateSaasSetting::Response()),
         [&] {
             api.updateSaasSetting({});
             return Done;
         },
         "", Done},
        {"updateSaasSetting: a member set to 0 travels", testMethod("UpdateSaasSetting"),
         Outcome::reply(TestService::UpdateSaasSetting::Response()),
         [&] {
             api.updateSaasSetting({0, std::nullopt, 64});
             return Done;
         },
         requestBytes<TestService::UpdateSaasSetting::Request>([](auto& r) {
             r.set_punch_size_threshold(0);
             r.set_segment_threshold(64);
         }),
         Done},
        {"dropConfigCache", testMethod("DropConfigCache"), Outcome::reply(TestService::DropConfigCache::Response()),
         [&] {
             api.dropConfigCache();
             return Done;
         },
         "", Done},
        {"a refused call reaches the caller", testMethod("DropConfigCache"),
         Outcome::status(grpc::StatusCode::NOT_FOUND, "gone"),
         [&] {
             api.dropConfigCache();
             return Done;
         },
         "", "throws orvik::exception::server::GrpcNotFound"},
    };
#ifdef PALISOR_TEST_API_REMOTE_ACTIONS
    TestService::ExecuteShellCommand::Response executed;
    executed.set_output(std::string("out\0put", 7));
    executed.set_is_interrupted(true);
    executed.set_exit_status(-2);
    TestService::FileDirAction::Response listing;
    auto* file = listing.add_files();
    file->set_path("a/b");
    file->set_is_directory(true);
    cases.push_back({"executeShellCommand", testMethod("ExecuteShellCommand"), Outcome::reply(executed),
                     [&] {
                         const auto result =
                             api.executeShellCommand(TestService::ExecuteShellCommand::Echo, {"b", "a"}, {{"A", ""}});
                         return std::to_string(result.exitStatus) + " " + std::to_string(result.isInterrupted) + " " +
                                std::to_string(result.output.size());
                     },
                     requestBytes<TestService::ExecuteShellCommand::Request>([](auto& r) {
                         r.set_command(TestService::ExecuteShellCommand::Echo);
                         r.add_arguments("b");
                         r.add_arguments("a");
                         (*r.mutable_environ_vars())["A"] = "";
                     }),
                     "-2 1 7"});
    cases.push_back({"fileDirAction sends the path as given", testMethod("FileDirAction"), Outcome::reply(listing),
                     [&] { return text(api.fileDirAction(TestService::FileDirAction::Touch, orvik::Path("x/../y"))); },
                     requestBytes<TestService::FileDirAction::Request>([](auto& r) {
                         r.set_command(TestService::FileDirAction::Touch);
                         r.set_relative_path(orvik::Path("x/../y").str());
                     }),
                     text(listing)});
#endif
    agent_test::runRpcCases(server, cases);
}

TEST(TestApiTest, EachMethodSendsItsRequestToItsPathAndConvertsTheAnswer)
{
    agent_test::inAChildThatKeepsGrpc(&TestApiCalls::eachMethodSendsItsRequestToItsPathAndConvertsTheAnswer);
}

#ifdef PALISOR_TEST_API_REMOTE_ACTIONS
void TestApiCalls::remoteActionsLogTheCommandButNeitherArgumentsNorPaths()
{
    palisor::testing::CapturedLog<Logger> log("DEFAULT");
    ASSERT_TRUE(log.ready());
    server.setStanding(testMethod("ExecuteShellCommand"), Outcome::reply(TestService::ExecuteShellCommand::Response()));
    server.setStanding(testMethod("FileDirAction"), Outcome::reply(TestService::FileDirAction::Response()));

    api.executeShellCommand(TestService::ExecuteShellCommand::CommandTool, {"--password", "hunter2-secret"}, {});
    api.executeShellCommand(static_cast<TestApi::CommandType>(17), {}, {});
    api.fileDirAction(TestService::FileDirAction::Remove, orvik::Path("accounts/secret-dir"));

    EXPECT_TRUE(log.contains("Remote execute [CommandTool], arguments[2]"));
    EXPECT_TRUE(log.contains("Remote execute [], arguments[0]"));
    EXPECT_TRUE(log.contains("Do FileDirAction [Remove] to [**"));
    EXPECT_FALSE(log.contains("hunter2-secret"));
    EXPECT_FALSE(log.contains("secret-dir"));
    TestService::ExecuteShellCommand::Request outOfRange;
    ASSERT_TRUE(server.callsOf(testMethod("ExecuteShellCommand")).back().parseRequest(outOfRange));
    EXPECT_EQ(outOfRange.command(), 17);
}

TEST(TestApiTest, RemoteActionsLogTheCommandButNeitherArgumentsNorPaths)
{
    agent_test::inAChildThatKeepsGrpc(&TestApiCalls::remoteActionsLogTheCommandButNeitherArgumentsNorPaths);
}
#endif

void TestApiCalls::fileProgressSumsTheBackupServicesFileStatistics()
{
    Task::StatFile::Response stats;
    auto* first = stats.add_files();
    first->set_transfer_size(100);
    first->set_delta_size(7);
    auto* second = stats.add_files();
    second->set_transfer_size(20);
    second->set_delta_size(3);
    server.script(agent_test::taskMethod("StatFile"),
                  {Outcome::reply(stats), Outcome::reply(Task::StatFile::Response())});

    const auto progress = api.getFileProgress({orvik::Path("a"), orvik::Path("b")}, "conn-7");
    EXPECT_EQ(progress.getTransferredSize(), 120u);
    EXPECT_EQ(progress.getChangedBlockSize(), 10u);
    EXPECT_EQ(progress.getTotalWrittenSize(), 0u);
    EXPECT_EQ(progress.getPostDedupedSize(), 0u);
    Task::StatFile::Request sent;
    ASSERT_TRUE(server.callsOf(agent_test::taskMethod("StatFile")).back().parseRequest(sent));
    EXPECT_EQ(sent.connection_id(), "conn-7");
    EXPECT_FALSE(sent.has_version_type());

    const auto empty = api.getFileProgress({}, std::nullopt);
    EXPECT_EQ(empty.getTransferredSize(), 0u);
    EXPECT_EQ(empty.getChangedBlockSize(), 0u);
}

TEST(TestApiTest, FileProgressSumsTheBackupServicesFileStatistics)
{
    agent_test::inAChildThatKeepsGrpc(&TestApiCalls::fileProgressSumsTheBackupServicesFileStatistics);
}

TEST(TestApiConstruction, RefusesADestinationWithoutAccount)
{
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [] { TestApi(agent_test::krtDestination(1, agent_test::StreamToken, ""), nullptr); }, "accountId empty");
}

} // namespace
