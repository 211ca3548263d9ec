// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "saas_extra_file.pb.h"
#include "support/agent_destination.h"
#include "support/rpc_cases.h"
#include "zelmdedup-agent/grpc/saas_extra_file_api.h"

namespace {

namespace ExtraFile = DedupEngine::Grpc::Backup::SaasExtraFile;
using agent_test::Done;
using agent_test::text;
using DedupAgent::Grpc::SaasExtraFileApi;
using DedupAgent::Grpc::VaultSaasExtraFileApi;
using palisor::testing::Outcome;

// Both clients run the same table; only the service in the method paths differs.
template <typename Client> void runExtraFileTable(const std::string& service)
{
    palisor::testing::LoopbackBackupServer server;
    const Client api(agent_test::krtDestination(server.port()), orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt));
    const auto method = [&](const std::string& rpc) { return agent_test::backupMethod(service, rpc); };

    ExtraFile::Stat::Request stat;
    stat.set_connection_id("conn-7");
    stat.add_dest_relative_paths("meta/a.json");
    stat.add_dest_relative_paths("meta/missing.json");
    ExtraFile::Stat::Response statAnswer;
    (*statAnswer.mutable_files())["meta/a.json"].set_size(10);
    ExtraFile::ListFilesInDir::Request list;
    list.set_dest_relative_path("meta");
    list.set_last_key("");
    ExtraFile::ListFilesInDir::Response listAnswer;
    listAnswer.set_next_key("meta/b.json");
    ExtraFile::Remove::Request removeNothing;
    removeNothing.set_connection_id("conn-7");
    ExtraFile::SetImmutableTime::Request immutable;
    immutable.add_dest_relative_paths("meta/a.json");
    immutable.set_timestamp(1700000000);
    ExtraFile::SetImmutableTime::Response immutableAnswer;
    (*immutableAnswer.mutable_results())["meta/a.json"] = false;

    const std::vector<agent_test::RpcCase> cases = {
        {"stat: a path missing from the answer is no error", method("Stat"), Outcome::reply(statAnswer),
         [&] { return text(api.stat(stat)); }, stat.SerializeAsString(), text(statAnswer)},
        {"listFilesInDir: an empty last key travels", method("ListFilesInDir"), Outcome::reply(listAnswer),
         [&] { return text(api.listFilesInDir(list)); }, list.SerializeAsString(), text(listAnswer)},
        {"remove of no path still calls", method("Remove"), Outcome::reply(ExtraFile::Remove::Response()),
         [&] {
             api.remove(removeNothing);
             return Done;
         },
         removeNothing.SerializeAsString(), Done},
        {"setImmutableTime returns the results unread", method("SetImmutableTime"), Outcome::reply(immutableAnswer),
         [&] { return text(api.setImmutableTime(immutable)); }, immutable.SerializeAsString(), text(immutableAnswer)},
        {"a refused call reaches the caller", method("Remove"), Outcome::status(grpc::StatusCode::NOT_FOUND, "gone"),
         [&] {
             api.remove(removeNothing);
             return Done;
         },
         removeNothing.SerializeAsString(), "throws orvik::exception::server::GrpcNotFound"},
    };
    agent_test::runRpcCases(server, cases);
}

TEST(SaasExtraFileApi, EachMethodSendsTheRequestUnchangedToTheExtraFileService)
{
    runExtraFileTable<SaasExtraFileApi>("BackupSaasExtraFile");
}

TEST(SaasExtraFileApi, TheVaultClientSendsTheSameBytesToItsOwnService)
{
    runExtraFileTable<VaultSaasExtraFileApi>("BackupVaultSaasExtraFile");
}

TEST(SaasExtraFileApi, BothClientsRefuseADestinationWithoutAccount)
{
    const auto accountless = agent_test::krtDestination(1, agent_test::StreamToken, "");
    palisor::testing::expectError<orvik::exception::InvalidArgument>([&] { SaasExtraFileApi(accountless, nullptr); },
                                                                     "accountId empty");
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [&] { VaultSaasExtraFileApi(accountless, nullptr); }, "accountId empty");
}

} // namespace
