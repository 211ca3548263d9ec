// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/exception"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/agent_destination.h"
#include "support/grpc_keeping_child.h"
#include "support/rpc_cases.h"
#include "worm.pb.h"
#include "zelmdedup-agent/grpc/worm_api.h"

namespace {

namespace Worm = DedupEngine::Grpc::Backup::Worm;
using agent_test::requestBytes;
using agent_test::text;
using DedupAgent::Grpc::WormApi;
using palisor::testing::Outcome;

std::string wormMethod(const std::string& rpc)
{
    return agent_test::backupMethod("BackupWorm", rpc);
}

void eachMethodSendsItsRequestToItsPathAndReturnsTheJob()
{
    palisor::testing::LoopbackBackupServer server;
    const WormApi api(agent_test::krtDestination(server.port()),
                      orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt));
    Worm::SetFilesImmutableTime::Request files;
    files.add_file_paths("s-1/5/saas_obj");
    files.set_immutable_time(0);
    auto* snapshot = files.add_snapshot_versions();
    snapshot->set_snapshot_uuid("snap-1");
    snapshot->set_version_id(3);
    Worm::SetFilesImmutableTime::Response job;
    job.set_job_id(12);
    WormApi::VersionImmutableTime first;
    first.set_snapshot_uuid("snap-2");
    first.set_immutable_time(1700000000);
    WormApi::VersionImmutableTime second;
    second.set_snapshot_uuid("snap-1");
    second.set_version_id(4);

    const std::vector<agent_test::RpcCase> cases = {
        {"setFilesImmutableTime: an immutable time of 0 stays off the wire", wormMethod("SetFilesImmutableTime"),
         Outcome::reply(job), [&] { return text(api.setFilesImmutableTime(files)); },
         requestBytes<Worm::SetFilesImmutableTime::Request>([&](auto& r) {
             r.add_file_paths("s-1/5/saas_obj");
             *r.add_snapshot_versions() = *snapshot;
         }),
         "12"},
        {"setSaasBackupVersionImmutableTime keeps the order", wormMethod("SetSaasBackupVersionImmutableTime"),
         Outcome::reply(job),
         [&] {
             return text(api.setSaasBackupVersionImmutableTime("s-1", {first, second}));
         },
         requestBytes<Worm::SetSaasBackupVersionImmutableTime::Request>([&](auto& r) {
             r.set_stream_uuid("s-1");
             *r.add_version_immutable_times() = first;
             *r.add_version_immutable_times() = second;
         }),
         "12"},
        {"setSaasBackupVersionImmutableTime of no version still calls; no job id is 0",
         wormMethod("SetSaasBackupVersionImmutableTime"),
         Outcome::reply(Worm::SetSaasBackupVersionImmutableTime::Response()),
         [&] { return text(api.setSaasBackupVersionImmutableTime("s-1", {})); },
         requestBytes<Worm::SetSaasBackupVersionImmutableTime::Request>([](auto& r) { r.set_stream_uuid("s-1"); }),
         "0"},
        {"a refused call reaches the caller", wormMethod("SetFilesImmutableTime"),
         Outcome::status(grpc::StatusCode::NOT_FOUND, "gone"), [&] { return text(api.setFilesImmutableTime({})); }, "",
         "throws orvik::exception::server::GrpcNotFound"},
    };
    agent_test::runRpcCases(server, cases);
}

TEST(WormApi, EachMethodSendsItsRequestToItsPathAndReturnsTheJob)
{
    agent_test::inAChildThatKeepsGrpc(eachMethodSendsItsRequestToItsPathAndReturnsTheJob);
}

void aRetriedAttemptSendsTheSameBytes()
{
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    palisor::testing::LoopbackBackupServer server;
    Worm::SetSaasBackupVersionImmutableTime::Response job;
    job.set_job_id(3);
    server.script(wormMethod("SetSaasBackupVersionImmutableTime"),
                  {Outcome::status(grpc::StatusCode::UNAVAILABLE, "pod restarting"), Outcome::reply(job)});
    const WormApi api(agent_test::krtDestination(server.port()), nullptr);
    WormApi::VersionImmutableTime entry;
    entry.set_snapshot_uuid("snap-1");

    EXPECT_EQ(api.setSaasBackupVersionImmutableTime("s-1", {entry}), 3u);
    const auto attempts = server.callsOf(wormMethod("SetSaasBackupVersionImmutableTime"));
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].requestBytes, attempts[1].requestBytes);
}

TEST(WormApi, ARetriedAttemptSendsTheSameBytes)
{
    agent_test::inAChildThatKeepsGrpc(aRetriedAttemptSendsTheSameBytes);
}

TEST(WormApi, RefusesADestinationWithoutAccount)
{
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [] { WormApi(agent_test::krtDestination(1, agent_test::StreamToken, ""), nullptr); }, "accountId empty");
}

} // namespace
