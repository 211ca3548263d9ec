// Starts threads: the loopback servers'.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/grpc/channel.h"
#include "orvik/grpc/ovx_api.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/plain_listener.h"
#include "support/management_service.h"

namespace {

using DedupEngine::Grpc::OVXApi;
using palisor::testing::CapturedCall;
using palisor::testing::LoopbackManagementService;
using palisor::testing::Outcome;
namespace srv = orvik::exception::server;

// The full method name serves both as the key under which an answer is registered and as the value
// compared with `CapturedCall::method`, so both sides are built here in the same way.
std::string rpcOf(const std::string& service, const std::string& rpc)
{
    return LoopbackManagementService::method(service, rpc);
}

// Counts from now, not from the time of the call, and drops the fraction. Read it soon after the
// call, since a slow test lowers the result.
long secondsLeft(const CapturedCall& call)
{
    return std::chrono::duration_cast<std::chrono::seconds>(call.deadline - std::chrono::system_clock::now()).count();
}

// Adds the client under test to the shared management service fixture, from which the tests take
// the `management` server and the `sleeps` record.
class OvxCallsTest : public core_test::ManagementServiceTest {
protected:
    // A null policy selects the default retries, which the retry test below pins at three after
    // the first attempt.
    OVXApi ovx{nullptr};
};

// Drives each call once and checks three things about what the server captured: the method, the
// deadline and the request. Some calls run with 30 seconds and others with 21600, so the expected
// timeout belongs to the case.
TEST_F(OvxCallsTest, ConnectionBookkeepingSendsItsRequestsWithTheirDeadlines)
{
    for (const char* rpc : {"MarkDeleteConnection", "UpdateUsedSpace", "ChangeServiceStatus", "ReportCompactResult",
                            "GetRecoveryConnectionStatus"}) {
        // These calls need no content in their answers. An empty message has no bytes and so
        // parses as the default of the other response types as well.
        management.setStanding(connectionMethod(rpc), Outcome::reply(api::MarkDeleteConnectionResponse()));
    }
    api::ListLocalAvailableConnectionsResponse available;
    // Added out of alphabetical order, so that a client that sorted the ids would fail the
    // comparison with {"c2", "c1"}.
    available.add_connection_ids("c2");
    available.add_connection_ids("c1");
    management.script(connectionMethod("ListLocalAvailableConnections"), {Outcome::reply(available)});
    api::RecoveryConnectionResponse recovery;
    recovery.set_key("recovery-key");
    management.script(connectionMethod("RecoveryConnection"), {Outcome::reply(recovery)});

    // `call` runs the client method and, where there is a result, checks it as well; `check` then
    // looks at the request. The method name is not unique, as `ReportCompactResult` has two cases.
    struct Case {
        const char* rpc;
        std::function<void()> call;
        int timeout;
        std::function<void(const CapturedCall&)> check;
    };
    // The lambdas capture the fixture and run only in the loop below, after the answers have been
    // registered. Where the whole body matters, a case compares the raw bytes instead of parsed
    // fields, because a getter returns the same default for an absent field and an empty one.
    const Case cases[] = {
        {"MarkDeleteConnection", [&] { ovx.markDeleteConnectionByConnectionId("c1"); }, 30,
         [](const CapturedCall& call) {
             api::MarkDeleteConnectionRequest sent;
             // A fatal assertion leaves only this lambda, which is enough to keep the checks below
             // from reading a message that did not parse.
             ASSERT_TRUE(call.parseRequest(sent));
             EXPECT_EQ(sent.connection_id(), "c1");
             // The caller passes only the connection id; the action is filled in by the client.
             EXPECT_EQ(sent.action(), api::MarkDeleteConnectionRequest::NotOwner);
         }},
        {"UpdateUsedSpace", [&] { ovx.updateConnectionUsedSpace("c1", 1000, 250); }, 30,
         [](const CapturedCall& call) {
             api::UpdateUsedSpaceRequest sent;
             ASSERT_TRUE(call.parseRequest(sent));
             EXPECT_EQ(sent.used_space(), 1000u);
             EXPECT_EQ(sent.transfer_data_size(), 250u);
         }},
        {"ChangeServiceStatus",
         [&] { ovx.setConnectionStatus("c1", api::StorageConnection::Status::Failed, "change-token"); }, 30,
         [](const CapturedCall& call) {
             api::ChangeServiceStatusRequest sent;
             ASSERT_TRUE(call.parseRequest(sent));
             EXPECT_EQ(sent.status(), api::StorageConnection::Status::Failed);
             EXPECT_EQ(sent.change_status_token(), "change-token");
             // The method was given no description, so the field must be absent rather than sent
             // as an empty string.
             EXPECT_FALSE(sent.has_description());
         }},
        {"ReportCompactResult",
         [&] { ovx.reportCompactResult(std::nullopt, api::ReportCompactResultRequest::Success); }, 21600,
         // Only the status: no connection id field at all.
         [](const CapturedCall& call) { EXPECT_EQ(call.requestBytes, std::string("\x10\x01", 2)); }},
        {"ReportCompactResult",
         [&] { ovx.reportCompactResult(std::string(), api::ReportCompactResultRequest::UnKnownFailure); }, 21600,
         [](const CapturedCall& call) { EXPECT_EQ(call.requestBytes, std::string("\x0a\x00", 2)); }},
        {"ListLocalAvailableConnections",
         [&] {
             EXPECT_EQ(ovx.getAvailableConnectionIds(), (std::vector<std::string>{"c2", "c1"}));
         },
         21600, [](const CapturedCall& call) { EXPECT_EQ(call.requestBytes, ""); }},
        {"RecoveryConnection", [&] { EXPECT_EQ(ovx.recoveryConnection("c3"), "recovery-key"); }, 21600,
         [](const CapturedCall& call) {
             api::RecoveryConnectionRequest sent;
             ASSERT_TRUE(call.parseRequest(sent));
             EXPECT_EQ(sent.connection_id(), "c3");
         }},
        {"GetRecoveryConnectionStatus",
         [&] {
             ovx.getRecoveryConnectionStatus({"b", "a"});
         },
         21600,
         [](const CapturedCall& call) {
             api::GetRecoveryConnectionStatusRequest sent;
             ASSERT_TRUE(call.parseRequest(sent));
             // The keys were passed as "b", "a" and arrive sorted.
             EXPECT_EQ(std::vector<std::string>(sent.keys().begin(), sent.keys().end()),
                       (std::vector<std::string>{"a", "b"}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rpc);
        c.call();
        // The newest captured call belongs to this case, because the client calls run one at a
        // time and each has returned before this line.
        const CapturedCall call = management.calls().back();
        EXPECT_EQ(call.method, connectionMethod(c.rpc));
        // The wire form of a deadline rounds it up a little.
        EXPECT_GT(secondsLeft(call), c.timeout - 20);
        // The allowance is one percent in integer arithmetic: 21600 may read up to 21816, while
        // for 30 it is 30 / 100 = 0 and the limit stays 30, since `secondsLeft` drops the
        // fraction. With the lower bound, a 30 second call must show 11 to 30.
        EXPECT_LE(secondsLeft(call), c.timeout + c.timeout / 100);
        c.check(call);
    }
}

TEST_F(OvxCallsTest, RecoveryStatusAnswerComesBackWhole)
{
    api::GetRecoveryConnectionStatusResponse status;
    api::GetRecoveryConnectionStatusResponse::Item item;
    item.set_is_finished(true);
    item.set_progress(0.5f);
    // Set but empty, so that the check at the end can tell a message that was kept whole from one
    // rebuilt from its non-empty fields.
    item.set_error_message("");
    (*status.mutable_items())["a"] = item;
    management.script(connectionMethod("GetRecoveryConnectionStatus"), {Outcome::reply(status)});
    const auto answer = ovx.getRecoveryConnectionStatus({"a"});
    // Stops the test when the entry is missing, since `at` below needs it.
    ASSERT_EQ(answer.items().count("a"), 1u);
    EXPECT_TRUE(answer.items().at("a").is_finished());
    EXPECT_TRUE(answer.items().at("a").has_error_message());
}

// The requests are built by the caller and must reach the service byte for byte. Several hold
// values that are easy to lose on the way, such as an empty `error_msg`, a stream version of 0 and
// a start time of -1.
TEST_F(OvxCallsTest, ReportingCallsForwardTheCallersRequestUnchanged)
{
    api::CopyVersionFinishRequest copyFinish;
    copyFinish.set_version_uid("v1");
    copyFinish.set_error_code(api::VersionServiceEnums::ERR_NO_SPACE);
    copyFinish.set_error_msg("");
    api::BackupVersionFinishRequest backupFinish;
    backupFinish.set_saas_snapshot_uuid("snap");
    backupFinish.set_saas_version_id(7);
    api::DestinationCopyVersionFinishRequest destinationFinish;
    destinationFinish.set_workload_uid("w1");
    api::BatchDestinationCopyVersionFinishRequest batchDestination;
    batchDestination.add_workloads()->add_versions()->set_version_uid("v2");
    batchDestination.set_saas_stream_version(0);
    api::BatchCopyVersionFinishRequest batchCopy;
    batchCopy.add_items()->set_version_uid("v3");
    batchCopy.set_job_id(11);
    api::UpdateSnapshotUsageRequest usage;
    usage.set_target_id("t1");
    usage.set_usage(4096);
    // One entry only: protobuf does not promise an order for map entries on the wire, so with
    // several of them the byte comparison in the loop could fail for equal messages.
    api::BatchUpdateSnapshotUsageRequest batchUsage;
    (*batchUsage.mutable_usages())["t1"] = 1;
    batchUsage.set_saas_stream_uuid("");
    api::BatchUpdateCopySnapshotUsageRequest batchCopyUsage;
    batchCopyUsage.set_connection_id("c1");
    api::CreateCopyTieringActivityRequest activity;
    activity.set_action_type(api::CreateCopyTieringActivityRequest::TIERING);
    activity.set_start_time(-1);
    api::GetCurrentWorkloadUidsRequest current;
    auto* pair = current.add_original_workloads();
    pair->set_workload_uid("w-old");
    pair->set_target_id("t1");
    api::GetOriginalWorkloadUidsRequest original;
    original.add_current_workload_uids("w-new");

    // `request` refers to the same object that `call` passes to the client, so the expected bytes
    // come from exactly what was sent. The messages above must stay alive and unchanged until the
    // loop ends.
    struct Case {
        std::string method;
        std::function<void()> call;
        const google::protobuf::Message& request;
    };
    const Case cases[] = {
        {rpcOf("VersionService", "BackupVersionFinish"), [&] { ovx.saasBackupFinish(backupFinish); }, backupFinish},
        {rpcOf("VersionService", "CopyVersionFinish"), [&] { ovx.copyVersionFinish(copyFinish); }, copyFinish},
        {rpcOf("VersionService", "BatchCopyVersionFinish"), [&] { ovx.batchCopyVersionFinish(batchCopy); }, batchCopy},
        {rpcOf("VersionService", "DestinationCopyVersionFinish"),
         [&] { ovx.destinationCopyVersionFinish(destinationFinish); }, destinationFinish},
        {rpcOf("VersionService", "BatchDestinationCopyVersionFinish"),
         [&] { ovx.batchDestinationCopyVersionFinish(batchDestination); }, batchDestination},
        {rpcOf("VersionService", "UpdateSnapshotUsage"), [&] { ovx.updateSnapshotUsage(usage); }, usage},
        {rpcOf("VersionService", "BatchUpdateSnapshotUsage"), [&] { ovx.batchUpdateSnapshotUsage(batchUsage); },
         batchUsage},
        {rpcOf("VersionService", "BatchUpdateCopySnapshotUsage"),
         [&] { ovx.batchUpdateCopySnapshotUsage(batchCopyUsage); }, batchCopyUsage},
        {rpcOf("Activity", "CreateCopyTieringActivity"), [&] { ovx.createCopyTieringActivity(activity); }, activity},
        {rpcOf("Workload", "GetCurrentWorkloadUids"), [&] { ovx.getCurrentWorkloadUids(current); }, current},
        {rpcOf("Workload", "GetOriginalWorkloadUids"), [&] { ovx.getOriginalWorkloadUids(original); }, original},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Registered per case, just before the call. The empty answer suits each response type
        // here, as only the request is under test.
        management.setStanding(c.method, Outcome::reply(api::MarkDeleteConnectionResponse()));
        c.call();
        const CapturedCall call = management.calls().back();
        EXPECT_EQ(call.method, c.method);
        EXPECT_EQ(call.requestBytes, c.request.SerializeAsString());
        // These calls take no timeout from the caller; the remainder must be above 21580 seconds,
        // which leaves 20 for the time between the call and this check.
        EXPECT_GT(secondsLeft(call), 21600 - 20);
    }
}

TEST_F(OvxCallsTest, ReportingAnswersAreReturnedAsTheyCame)
{
    // The results report failures inside an answer whose status is OK. The client must hand them
    // back as they are and not turn them into an exception, so that the caller can deal with each
    // version.
    api::BatchCopyVersionFinishResponse allFailed;
    for (const char* uid : {"v1", "v2"}) {
        auto* result = allFailed.add_results();
        result->set_version_uid(uid);
        result->set_error_msg(std::string("cannot finish ") + uid);
    }
    management.script(rpcOf("VersionService", "BatchCopyVersionFinish"), {Outcome::reply(allFailed)});
    const auto batch = ovx.batchCopyVersionFinish(api::BatchCopyVersionFinishRequest());
    EXPECT_EQ(batch.SerializeAsString(), allFailed.SerializeAsString());

    api::RollbackCopyVersionResponse rolledBack;
    rolledBack.add_results()->set_version_uid("v9");
    // Queued twice, one answer for each of the two rollback calls below.
    management.script(rpcOf("VersionService", "RollbackCopyVersion"),
                      {Outcome::reply(rolledBack), Outcome::reply(rolledBack)});
    // An empty list is not short-circuited: the request still goes out, with an empty body, and
    // its answer is returned.
    EXPECT_EQ(ovx.rollbackCopyVersion({}).SerializeAsString(), rolledBack.SerializeAsString());
    EXPECT_EQ(management.calls().back().requestBytes, "");
    ovx.rollbackCopyVersion({"v2", "v1"});
    api::RollbackCopyVersionRequest sent;
    ASSERT_TRUE(management.calls().back().parseRequest(sent));
    // The order given by the caller is kept here, unlike the recovery keys above, which arrive
    // sorted.
    EXPECT_EQ(std::vector<std::string>(sent.version_uids().begin(), sent.version_uids().end()),
              (std::vector<std::string>{"v2", "v1"}));
}

TEST_F(OvxCallsTest, AirGapPolicyIsAlwaysTheSameRequestAndTheModeReadsEnabled)
{
    const std::string addPolicy = rpcOf("Infra", "AirgapAddStrictPolicy");
    management.setStanding(addPolicy, Outcome::reply(api::MarkDeleteConnectionResponse()));
    ovx.airgapAddStrictPolicy();
    ovx.airgapAddStrictPolicy();
    const auto policies = management.callsOf(addPolicy);
    // Both entries are indexed below, so the test stops here if either call is missing.
    ASSERT_EQ(policies.size(), 2u);
    api::AirgapAddStrictPolicyRequest sent;
    ASSERT_TRUE(policies[0].parseRequest(sent));
    EXPECT_EQ(sent.id(), "strict_mode_enable_s3");
    EXPECT_FALSE(sent.has_namespace_());
    EXPECT_EQ(sent.mode_type(), api::TYPE_SRC_BACKUP_CONTAINER);
    // The method takes no arguments, so repeating it must give identical bytes; nothing in the
    // request may vary from call to call.
    EXPECT_EQ(policies[1].requestBytes, policies[0].requestBytes);

    api::AirgapStrictModeSettingGetResponse enabled;
    enabled.set_enabled(true);
    const std::string getMode = rpcOf("Infra", "AirgapStrictModeSettingGet");
    // The first answer leaves `enabled` unset, which reads as false; the second sets it. Two
    // different results in a row also show that the client does not remember the first one.
    management.script(getMode, {Outcome::reply(api::AirgapStrictModeSettingGetResponse()), Outcome::reply(enabled)});
    EXPECT_FALSE(ovx.airgapStrictModeGet());
    EXPECT_TRUE(ovx.airgapStrictModeGet());
    EXPECT_EQ(management.callsOf(getMode).back().requestBytes, "");
}

TEST_F(OvxCallsTest, RetryableFailuresAreRetriedThreeTimesByDefaultOrAsThePolicySays)
{
    const std::string method = connectionMethod("MarkDeleteConnection");
    // A standing answer, not a scripted one, so that each attempt meets the same failure however
    // many there are.
    management.setStanding(method, Outcome::status(grpc::StatusCode::UNAVAILABLE, "down"));
    EXPECT_THROW(ovx.markDeleteConnectionByConnectionId("c1"), srv::GrpcUnavailable);
    // One first attempt plus three retries makes four calls, with a sleep before each retry, hence
    // three sleeps.
    EXPECT_EQ(management.callsOf(method).size(), 4u);
    EXPECT_EQ(sleeps.requested().size(), 3u);

    OVXApi once(orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt));
    EXPECT_THROW(once.markDeleteConnectionByConnectionId("c1"), srv::GrpcUnavailable);
    // The server's record is cumulative: the four calls from before plus the single attempt of the
    // client without retries.
    EXPECT_EQ(management.callsOf(method).size(), 5u);

    // A failure the server reports for good is not retried, and the answer is never converted.
    management.script(connectionMethod("GetCred"), {Outcome::status(grpc::StatusCode::PERMISSION_DENIED, "no")});
    EXPECT_THROW(ovx.getConnectionInfoByConnectionId("c1"), srv::GrpcPermissionDenied);
    EXPECT_EQ(management.callsOf(connectionMethod("GetCred")).size(), 1u);
}

// Stands outside the fixture because it needs a server on an address other than loopback. It runs
// the same call twice, first without and then with the variable that allows plaintext, so the
// order of the two halves matters.
TEST(OvxChannel, PlaintextOnlyToALoopbackAddressUnlessTheEnvironmentAllowsIt)
{
    const auto host = palisor::testing::nonLoopbackAddress();
    // A machine with only a loopback interface cannot show the difference, so the test is skipped
    // there rather than failed.
    if (!host) {
        GTEST_SKIP() << "no address besides loopback";
    }
    LoopbackManagementService remote(*host);
    const std::string method = LoopbackManagementService::method("Infra", "AirgapStrictModeSettingGet");
    remote.setStanding(method, Outcome::reply(api::AirgapStrictModeSettingGetResponse()));
    // Set before either client is built, so that both are directed to this server.
    palisor::testing::ScopedEnv address(orvik::OvxServerAddressEnvKey, remote.address());
    // With a single attempt the handshake failure surfaces at once, and the successful half leaves
    // exactly one call to count.
    const auto noRetry = orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt);

    // TLS to a plaintext server: the handshake fails, nothing reaches the service, and the error
    // says what went wrong and what allows plaintext.
    const std::string message =
        palisor::testing::messageOf<orvik::exception::Exception>([&] { OVXApi(noRetry).airgapStrictModeGet(); });
    EXPECT_NE(message.find("management service [" + remote.address() + "] does not speak TLS"), std::string::npos)
        << message;
    EXPECT_NE(message.find("IS_GRPC_PLAINTEXT_CREDENTIALS_ALLOWED=true"), std::string::npos) << message;
    // The connection fails before any RPC is sent, so the service must have recorded nothing.
    EXPECT_TRUE(remote.calls().empty());

    // Introduced only now, since the first half depends on plaintext not being allowed. A new
    // client is then built, and the empty answer reads as false.
    palisor::testing::ScopedEnv allow(orvik::Grpc::AllowPlaintextCredentialsEnvKey, "true");
    EXPECT_FALSE(OVXApi(noRetry).airgapStrictModeGet());
    // Stops the test unless there is exactly one call, because the metadata is read from the first
    // entry next.
    ASSERT_EQ(remote.calls().size(), 1u);
    // The service is told the call is local; the stand-in trusts it no more than any other header.
    EXPECT_EQ(remote.calls()[0].metadataValue("x-real-ip"), "127.0.0.1");
}

} // namespace
