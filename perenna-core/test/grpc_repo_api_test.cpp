// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/grpc/repo_api.h"
#include "orvik/target_info.h"
#include "orvik/utility"
#include "palisor/testing/last_request.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/sleep_recorder.h"
#include "repo.pb.h"
#include "support/backup_methods.h"
#include "support/grpc_destination.h"
#include "support/thrown.h"

namespace {

namespace Repo = DedupEngine::Grpc::Backup::Repo;
using core_test::repoMethod;
using DedupAgent::Grpc::RepoApi;
using orvik::AuthInfo;
using palisor::testing::CapturedCall;
using palisor::testing::Outcome;

const orvik::TargetInfo vmTarget{"vm", "t1"};

class RepoApiTest : public ::testing::Test {
protected:
    // The request the server last received for `rpc`, parsed as `Request`.
    template <typename Request> Request lastRequest(const std::string& rpc)
    {
        return palisor::testing::lastRequest<Request>(server, repoMethod(rpc));
    }

    palisor::testing::LoopbackBackupServer server;
    AuthInfo auth = core_test::destination(AuthInfo::Krt, "127.0.0.1", server.port());
    RepoApi repo{auth, nullptr};
};

TEST_F(RepoApiTest, RequestsMarkPresentExactlyTheFieldsTheCallGives)
{
    // Every method answers an empty message; what matters is what was sent.
    for (const char* rpc : {"PrepareServerRepo", "DeleteServerRepo", "UpdateRepoStorageUsage", "GetTargetDeltaSize",
                            "TriggerCompact", "GetRepoStorageUsage", "GetRepoTargetStatistics", "LaunchUnlinkJobs",
                            "TriggerVyreMigration", "BatchGetSnapshotUsage"}) {
        server.setStanding(repoMethod(rpc), Outcome::reply(Repo::DeleteVyreAccount::Response()));
    }
    struct Case {
        const char* name;
        std::function<void()> call;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"prepare", [&] { repo.prepareServerRepo(orvik::ServerRepoType::Azure, true); },
         [&] {
             const auto sent = lastRequest<Repo::PrepareServerRepo::Request>("PrepareServerRepo");
             EXPECT_TRUE(sent.has_repo_type());
             EXPECT_EQ(sent.repo_type(), 10u);
             EXPECT_TRUE(sent.has_is_worm_supported());
             EXPECT_TRUE(sent.is_worm_supported());
             EXPECT_FALSE(sent.has_project_id() || sent.has_container_name() || sent.has_swift_url());
         }},
        {"delete keeping data", [&] { repo.deleteServerRepo(false); },
         [&] {
             const auto sent = lastRequest<Repo::DeleteServerRepo::Request>("DeleteServerRepo");
             EXPECT_TRUE(sent.has_is_clean_repo_data());
             EXPECT_FALSE(sent.is_clean_repo_data());
         }},
        {"usage refresh in the default mode", [&] { repo.updateRepoStorageUsage("", Repo::Passive); },
         [&] {
             const auto sent = lastRequest<Repo::UpdateRepoStorageUsage::Request>("UpdateRepoStorageUsage");
             EXPECT_TRUE(sent.has_account_id() && sent.has_update_mode());
             EXPECT_EQ(sent.update_mode(), Repo::Passive);
         }},
        {"delta size, empty connection", [&] { repo.getTargetDeltaSize("acct", vmTarget, std::string()); },
         [&] {
             const auto sent = lastRequest<Repo::GetTargetDeltaSize::Request>("GetTargetDeltaSize");
             EXPECT_EQ(sent.account_id(), "acct");
             EXPECT_EQ(sent.target_type(), "vm");
             EXPECT_EQ(sent.target_id(), "t1");
             EXPECT_TRUE(sent.has_connection_id());
             EXPECT_EQ(sent.connection_id(), "");
         }},
        {"delta size, no connection", [&] { repo.getTargetDeltaSize("acct", vmTarget, std::nullopt); },
         [&] {
             EXPECT_FALSE(lastRequest<Repo::GetTargetDeltaSize::Request>("GetTargetDeltaSize").has_connection_id());
         }},
        {"compact, no connection", [&] { repo.triggerCompact(std::nullopt); },
         [&] { EXPECT_EQ(server.callsOf(repoMethod("TriggerCompact")).back().requestBytes, ""); }},
        {"compact, empty connection", [&] { repo.triggerCompact(std::string()); },
         [&] {
             EXPECT_EQ(server.callsOf(repoMethod("TriggerCompact")).back().requestBytes, std::string("\x0a\x00", 2));
         }},
        {"storage usage of no account", [&] { repo.getRepoStorageUsage({}); },
         [&] { EXPECT_EQ(server.callsOf(repoMethod("GetRepoStorageUsage")).back().requestBytes, ""); }},
        {"statistics of no account", [&] { repo.getRepoTargetStatistics({}); },
         [&] { EXPECT_EQ(server.callsOf(repoMethod("GetRepoTargetStatistics")).back().requestBytes, ""); }},
        {"statistics in list order",
         [&] {
             repo.getRepoTargetStatistics({"b", "a"});
         },
         [&] {
             const auto sent = lastRequest<Repo::GetRepoTargetStatistics::Request>("GetRepoTargetStatistics");
             EXPECT_EQ(std::vector<std::string>(sent.account_ids().begin(), sent.account_ids().end()),
                       (std::vector<std::string>{"b", "a"}));
         }},
        {"unlink jobs", [&] { repo.launchUnlinkJobs(500, 0); },
         [&] {
             const auto sent = lastRequest<Repo::LaunchUnlinkJobs::Request>("LaunchUnlinkJobs");
             EXPECT_EQ(sent.max_unlink_file_count(), 500u);
             EXPECT_EQ(sent.delay_delete_seconds(), 0u);
         }},
        {"migration in vector order",
         [&] {
             repo.triggerVyreMigration({"z", "y"});
         },
         [&] {
             const auto sent = lastRequest<Repo::TriggerVyreMigration::Request>("TriggerVyreMigration");
             EXPECT_EQ(std::vector<std::string>(sent.accounts().begin(), sent.accounts().end()),
                       (std::vector<std::string>{"z", "y"}));
         }},
        {"snapshot usage of one target",
         [&] { EXPECT_THROW(repo.getSnapshotUsage(vmTarget), orvik::exception::Exception); },
         [&] {
             const auto sent = lastRequest<Repo::BatchGetSnapshotUsage::Request>("BatchGetSnapshotUsage");
             EXPECT_EQ(sent.target_type(), "vm");
             EXPECT_EQ(std::vector<std::string>(sent.target_ids().begin(), sent.target_ids().end()),
                       (std::vector<std::string>{"t1"}));
             EXPECT_FALSE(sent.has_connection_id() || sent.has_stream_uuid() || sent.has_version_type());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.call();
        c.check();
    }
}

TEST_F(RepoApiTest, AnswersBecomeResultsAndOnlyTheActiveAccountIsRequired)
{
    Repo::PrepareServerRepo::Response zero;
    zero.set_server_repo_id(0);
    server.script(repoMethod("PrepareServerRepo"),
                  {Outcome::reply(Repo::PrepareServerRepo::Response()), Outcome::reply(zero)});
    EXPECT_EQ(repo.prepareServerRepo(orvik::ServerRepoType::Vyre, false), std::nullopt);
    EXPECT_EQ(repo.prepareServerRepo(orvik::ServerRepoType::Vyre, false), std::optional<uint64_t>(0));

    Repo::GetActiveAccount::Response emptyAccount;
    emptyAccount.set_account_id("");
    server.script(repoMethod("GetActiveAccount"),
                  {Outcome::reply(emptyAccount), Outcome::reply(Repo::GetActiveAccount::Response())});
    EXPECT_EQ(repo.getActiveAccount(), "");
    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>([&] { repo.getActiveAccount(); }),
              "member [account_id] doesn't exist");
    EXPECT_EQ(server.callsOf(repoMethod("GetActiveAccount")).size(), 2u);

    server.script(repoMethod("GetTargetDeltaSize"), {Outcome::reply(Repo::GetTargetDeltaSize::Response())});
    EXPECT_EQ(repo.getTargetDeltaSize("acct", vmTarget, std::nullopt), 0u);

    Repo::BatchGetCopySnapshotUsage::Response copyUsages;
    (*copyUsages.mutable_usages())["w2"] = 20;
    (*copyUsages.mutable_usages())["w1"] = 10;
    server.script(repoMethod("BatchGetCopySnapshotUsage"), {Outcome::reply(copyUsages)});
    EXPECT_EQ(repo.batchGetCopySnapshotUsage(Repo::BatchGetCopySnapshotUsage::Request()),
              (std::map<std::string, uint64_t>{{"w1", 10}, {"w2", 20}}));
}

TEST_F(RepoApiTest, SnapshotUsageTakesTheTargetsOwnEntryOrNamesTheMissingTarget)
{
    Repo::BatchGetSnapshotUsage::Response usages;
    (*usages.mutable_usages())["other"] = 1;
    (*usages.mutable_usages())["t1"] = 4096;
    server.script(repoMethod("BatchGetSnapshotUsage"), {Outcome::reply(usages)});
    EXPECT_EQ(repo.getSnapshotUsage(vmTarget), 4096u);

    usages.mutable_usages()->erase("t1");
    server.script(repoMethod("BatchGetSnapshotUsage"), {Outcome::reply(usages)});
    const auto thrown = core_test::thrownBy([&] { repo.getSnapshotUsage(vmTarget); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->name, "orvik::exception::Exception");
    EXPECT_EQ(thrown->errorCode, 0);
    EXPECT_EQ(thrown->status, grpc::StatusCode::INTERNAL);
    EXPECT_NE(thrown->message.find(" Snapshot usage[targetType[vm], targetId[t1]] not found"), std::string::npos)
        << thrown->message;
    EXPECT_EQ(server.callsOf(repoMethod("BatchGetSnapshotUsage")).size(), 2u);
}

TEST_F(RepoApiTest, DeleteTargetsV1KeepsTheDestinationDefaultPolicyWhateverTheClientHolds)
{
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    RepoApi noRetry(auth, orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt));
    for (const char* rpc : {"DeleteTargets", "DeleteTargets_V2"}) {
        server.setStanding(repoMethod(rpc), Outcome::status(grpc::StatusCode::UNAVAILABLE, "down"));
    }

    EXPECT_THROW(noRetry.deleteTargetsV2(Repo::DeleteTargets_V2::Request()), orvik::exception::server::GrpcUnavailable);
    EXPECT_EQ(server.callsOf(repoMethod("DeleteTargets_V2")).size(), 1u);

    Repo::DeleteTargets::Request request;
    request.set_target_type("vm");
    request.add_target_ids("t1");
    EXPECT_THROW(noRetry.deleteTargetsV1(request), orvik::exception::server::GrpcUnavailable);
    // The default allowance of a device-agent destination: 15 retries.
    const auto attempts = server.callsOf(repoMethod("DeleteTargets"));
    ASSERT_EQ(attempts.size(), 16u);
    Repo::DeleteTargets::Request sent;
    ASSERT_TRUE(attempts.back().parseRequest(sent));
    EXPECT_EQ(sent.SerializeAsString(), request.SerializeAsString());
    EXPECT_FALSE(sent.has_connection_id());
    EXPECT_EQ(sleeps.requested().size(), 15u);
}

TEST_F(RepoApiTest, TargetInfoSetOnTheClientTravelsWithEveryCall)
{
    server.setStanding(repoMethod("DeleteVyreAccount"), Outcome::reply(Repo::DeleteVyreAccount::Response()));
    repo.setTargetInfo(vmTarget);
    repo.setServerRepositoryId(42);
    repo.deleteVyreAccount();
    const CapturedCall call = server.calls().back();
    EXPECT_EQ(call.method, repoMethod("DeleteVyreAccount"));
    EXPECT_EQ(call.metadataValue("x_target_type"), "vm");
    EXPECT_EQ(call.metadataValue("x_target_id"), "t1");
    EXPECT_EQ(call.metadataValue("x_server_repository_id"), "42");
    EXPECT_EQ(call.requestBytes, "");
}

} // namespace
