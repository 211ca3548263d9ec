// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <string>
#include <vector>

#include "orvik/capabilities.h"
#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/path.h"
#include "orvik/target_info.h"
#include "palisor/testing/expect_error.h"
#include "support/backup_calls_fixture.h"
#include "task.pb.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/util/connection_context.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

namespace Task = DedupEngine::Grpc::Backup::Task;
namespace Version = DedupEngine::Grpc::Backup::Version;
using agent_test::krtDestination;
using agent_test::taskMethod;
using DedupAgent::Grpc::BackupApi;
using palisor::testing::expectError;
using palisor::testing::Outcome;

class BackupTaskCallsTest : public agent_test::BackupCallsFixture<agent_test::taskMethod> {};

TEST_F(BackupTaskCallsTest, ConnectServerChecksTheDataKeyIdBeforeTheThreadCount)
{
    struct Case {
        const char* name;
        std::optional<std::string> key;
        std::optional<uint64_t> dataKeyId;
        uint32_t threads;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"plain repository", std::nullopt, std::nullopt, 4, std::nullopt},
        {"encrypted with its key id", std::string("k\x01y"), 0, 4, std::nullopt},
        {"encrypted without key id", std::string("key"), std::nullopt, 4,
         "data_key_id should be returned when encryptDataKey is provided"},
        {"both faults: the key id is named", std::string("key"), std::nullopt, 0,
         "data_key_id should be returned when encryptDataKey is provided"},
        {"no threads", std::nullopt, std::nullopt, 0, "Invalid thread number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Task::ConnectServer::Response answer;
        answer.set_swift_thread_num(c.threads);
        if (c.dataKeyId) {
            answer.set_data_key_id(*c.dataKeyId);
        }
        server.script(taskMethod("ConnectServer"), {Outcome::reply(answer)});
        if (c.error) {
            expectError<orvik::exception::Exception>([&] { api.connectServer("\x10\x20", c.key, {}); }, *c.error);
        } else {
            EXPECT_EQ(api.connectServer("\x10\x20", c.key, {}).swift_thread_num(), c.threads);
        }
        const auto sent = lastRequest<Task::ConnectServer::Request>("ConnectServer");
        EXPECT_EQ(sent.local_repo_uuid(), "1020");
        EXPECT_EQ(sent.has_enc_data_key(), c.key.has_value());
        if (c.key) {
            EXPECT_EQ(sent.enc_data_key(), orvik::toBase64(*c.key, orvik::Base64Mode::STANDARD));
        }
        EXPECT_FALSE(sent.has_capabilities_check_info());
    }
    const auto call = server.callsOf(taskMethod("ConnectServer")).back();
    EXPECT_EQ(call.metadataValue("perennial_is_resume"), "false");
    const auto deadline =
        std::chrono::duration_cast<std::chrono::hours>(call.deadline - std::chrono::system_clock::now());
    EXPECT_GE(deadline.count(), 5);
    EXPECT_LE(deadline.count(), 6);

    Task::ConnectServer::Response ok;
    ok.set_swift_thread_num(1);
    server.script(taskMethod("ConnectServer"), {Outcome::reply(ok)});
    api.connectServer("", std::nullopt, orvik::CapabilitiesCheckInfo{{"cap_compact", "cap_suspend_resume"}, {}});
    const auto capabilities = lastRequest<Task::ConnectServer::Request>("ConnectServer").capabilities_check_info();
    ASSERT_EQ(capabilities.agent_capabilities_size(), 2);
    EXPECT_EQ(capabilities.agent_capabilities(1), "cap_suspend_resume");
}

TEST_F(BackupTaskCallsTest, StatFileNeedsOneAnswerPerPathAndPassesStatusesOnUnchecked)
{
    Task::StatFile::Response answer;
    for (const int status : {-1, 3}) {
        auto* file = answer.add_files();
        file->set_path("/server/f" + std::to_string(status));
        file->set_status(status);
        file->set_mtime(uint64_t{1} << 40);
    }
    server.script(taskMethod("StatFile"), {Outcome::reply(answer), Outcome::reply(answer)});
    const auto progress = api.statFile({"/a", "/b"}, orvik::ConnectionContext("conn-1", Version::Copy));
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress.front().filePath.str(), "/server/f-1");
    EXPECT_EQ(progress.front().status, orvik::StatFileStatus::NotExist);
    EXPECT_EQ(static_cast<int>(progress.back().status), 3);
    EXPECT_EQ(progress.back().mtime, int64_t{1} << 40);
    const auto sent = lastRequest<Task::StatFile::Request>("StatFile");
    EXPECT_EQ(sent.connection_id(), "conn-1");
    EXPECT_TRUE(sent.has_version_type());
    EXPECT_EQ(sent.version_type(), Version::Copy);

    expectError<orvik::exception::Exception>(
        [&] {
            api.statFile({"/a", "/b", "/c"}, std::nullopt, std::nullopt);
        },
        "Unmatched file count[3][2]");
    EXPECT_FALSE(lastRequest<Task::StatFile::Request>("StatFile").has_connection_id());

    server.script(taskMethod("StatFile"), {Outcome::reply(Task::StatFile::Response())});
    EXPECT_TRUE(api.statFile({}, std::string(""), std::nullopt).empty());
    const auto empty = lastRequest<Task::StatFile::Request>("StatFile");
    EXPECT_TRUE(empty.has_connection_id());
    EXPECT_FALSE(empty.has_version_type());
}

TEST_F(BackupTaskCallsTest, AgentActionsAreAskedForAtMost1024FilesAndMustBeAnswered)
{
    Task::GetAgentAction::Response rebuild;
    rebuild.set_agent_action(Task::Rebuild);
    server.setStanding(taskMethod("GetAgentAction"), Outcome::reply(rebuild));

    std::vector<uint64_t> fids(1024);
    for (size_t i = 0; i < fids.size(); ++i) {
        fids[i] = i + 1;
    }
    EXPECT_EQ(api.getAgentAction(fids).agent_action(), Task::Rebuild);
    EXPECT_EQ(lastRequest<Task::GetAgentAction::Request>("GetAgentAction").fids_size(), 1024);

    fids.push_back(1025);
    const size_t before = server.calls().size();
    expectError<orvik::exception::InvalidArgument>([&] { api.getAgentAction(fids); },
                                                   "Too many fids[1025] in a single rpc");
    EXPECT_EQ(server.calls().size(), before);

    api.getAgentAction({});
    EXPECT_EQ(server.callsOf(taskMethod("GetAgentAction")).back().requestBytes, "");

    server.script(taskMethod("GetAgentAction"), {Outcome::reply(Task::GetAgentAction::Response())});
    expectError<orvik::exception::DedupEngine::DedupException>([&] { api.getAgentAction({1}); },
                                                               "AgentAction should not be empty");

    server.setStanding(taskMethod("NotifyAgentActionDone"), Outcome::reply(Task::NotifyAgentActionDone::Response()));
    api.notifyAgentActionDone(Task::None);
    const auto notified = lastRequest<Task::NotifyAgentActionDone::Request>("NotifyAgentActionDone");
    EXPECT_TRUE(notified.has_agent_action());
    EXPECT_EQ(notified.agent_action(), Task::None);
}

TEST_F(BackupTaskCallsTest, CreateTaskSendsOptionalFieldsAsGivenAndTheTargetAsMetadata)
{
    Task::CreateTask::Response created;
    created.set_job_id(31);
    created.set_token("task-token");
    server.setStanding(taskMethod("CreateTask"), Outcome::reply(created));

    const auto answer = BackupApi::createTask(krtDestination(server.port()), "backup", {"volume", "disk-2"},
                                              std::nullopt, 3600, "", Task::CreateTask::OnDemand, std::nullopt);
    EXPECT_EQ(answer.job_id(), 31u);
    const auto sent = lastRequest<Task::CreateTask::Request>("CreateTask");
    EXPECT_EQ(sent.action(), "backup");
    EXPECT_TRUE(sent.has_source_backup_server());
    EXPECT_FALSE(sent.has_identifier());
    EXPECT_FALSE(sent.has_connection_id());
    EXPECT_EQ(sent.timeout(), 3600);
    EXPECT_EQ(sent.sub_type(), Task::CreateTask::OnDemand);
    EXPECT_EQ(sent.target_info().target_id(), "disk-2");
    EXPECT_EQ(sent.begin_callback().method(), "GET");
    EXPECT_EQ(sent.disconnect_callback().url(), "http://127.0.0.1:9900/perennial/backup/internal/version");
    const auto call = server.callsOf(taskMethod("CreateTask")).back();
    EXPECT_EQ(call.metadataValue("x_target_type"), "volume");

    BackupApi::createTask(krtDestination(server.port()), "backup", {}, std::string("id-1"), 0, "peer",
                          Task::CreateTask::Default, std::string("conn"));
    const auto full = lastRequest<Task::CreateTask::Request>("CreateTask");
    EXPECT_EQ(full.identifier(), "id-1");
    EXPECT_EQ(full.connection_id(), "conn");

    const size_t before = server.calls().size();
    EXPECT_THROW(BackupApi::createTask(krtDestination(server.port()), "backup", {}, std::nullopt, 2147483648ULL, "",
                                       Task::CreateTask::Default, std::nullopt),
                 orvik::exception::InvalidArgument);
    EXPECT_EQ(server.calls().size(), before);
}

TEST_F(BackupTaskCallsTest, FileAndChainCallsKeepPresenceAndPathForms)
{
    server.setStanding(taskMethod("DeleteFile"), Outcome::reply(Task::DeleteFile::Response()));
    api.deleteFile({"/a"}, std::nullopt, 0);
    const auto deleted = lastRequest<Task::DeleteFile::Request>("DeleteFile");
    EXPECT_TRUE(deleted.has_delay_delete_second());
    EXPECT_FALSE(deleted.has_connection_id());

    Task::GetLatestCompletedPathInChain::Response emptyPath;
    emptyPath.set_path("");
    server.script(taskMethod("GetLatestCompletedPathInChain"),
                  {Outcome::reply(Task::GetLatestCompletedPathInChain::Response()), Outcome::reply(emptyPath)});
    const BackupApi::ChainSpecifier withConfig("chain-1", std::optional<uint64_t>(12));
    EXPECT_EQ(api.getLatestCompletedPathInChain(withConfig), std::nullopt);
    EXPECT_EQ(api.getLatestCompletedPathInChain({"conn", "chain"}), std::string());
    EXPECT_FALSE(lastRequest<Task::GetLatestCompletedPathInChain::Request>("GetLatestCompletedPathInChain")
                     .has_connection_config_id());
    EXPECT_EQ(server.callsOf(taskMethod("GetLatestCompletedPathInChain")).size(), 2u);
    Task::GetLatestCompletedPathInChain::Request first;
    ASSERT_TRUE(server.callsOf(taskMethod("GetLatestCompletedPathInChain"))[0].parseRequest(first));
    EXPECT_EQ(first.connection_config_id(), 12u);

    server.setStanding(taskMethod("BatchGetLatestCompletedPathInChain"),
                       Outcome::reply(Task::BatchGetLatestCompletedPathInChain::Response()));
    api.batchGetLatestCompletedPathInChain({withConfig, {"conn", "chain"}});
    const auto batch =
        lastRequest<Task::BatchGetLatestCompletedPathInChain::Request>("BatchGetLatestCompletedPathInChain");
    ASSERT_EQ(batch.tasks_size(), 2);
    EXPECT_FALSE(batch.tasks(0).has_connection_config_id());

    server.setStanding(taskMethod("BatchGetFileMetaStatuses"),
                       Outcome::reply(Task::BatchGetFileMetaStatuses::Response()));
    api.batchGetFileMetaStatuses({orvik::Path("dir/file")}, std::nullopt, 0);
    const auto meta = lastRequest<Task::BatchGetFileMetaStatuses::Request>("BatchGetFileMetaStatuses");
    EXPECT_EQ(meta.paths(0), "dir/file");
    EXPECT_TRUE(meta.has_connection_config_id());
    EXPECT_FALSE(meta.has_connection_id());
}

} // namespace
