// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "saas.pb.h"
#include "support/agent_destination.h"
#include "support/grpc_keeping_child.h"
#include "support/rpc_cases.h"
#include "version.pb.h"
#include "zelmdedup-agent/grpc/saas_api.h"

namespace {

namespace Saas = DedupEngine::Grpc::Backup::Saas;
namespace Version = DedupEngine::Grpc::Backup::Version;
using agent_test::Done;
using agent_test::requestBytes;
using agent_test::text;
using DedupAgent::Grpc::SaasApi;
using palisor::testing::Outcome;

// The call path of an RPC of the BackupSaas service. The cases and the later look-up of recorded
// calls both build it here, so they name the same method.
std::string saasMethod(const std::string& rpc)
{
    return agent_test::backupMethod("BackupSaas", rpc);
}

Outcome answer(const google::protobuf::Message& response)
{
    return Outcome::reply(response);
}

// Shows the values parsed from the path beside those taken from the message. With "s-1@5" from the
// path and "version=6" from the message, a mix-up of the two versions becomes visible in the text.
std::string text(const DedupAgent::Grpc::SaasStreamVersionInfo& info)
{
    return info.filePath.streamUuid + "@" + std::to_string(info.filePath.streamVersion) + " " +
           info.filePath.path.str() + " cfg=" + agent_test::text(info.filePath.connectionConfigId) +
           " version=" + std::to_string(info.streamVersion) + " end=" + std::to_string(info.endOffset);
}

// An absent result becomes "none", the same word the cases expect for other empty answers.
std::string text(const std::optional<DedupAgent::Grpc::SaasStreamVersionInfo>& info)
{
    return info ? text(*info) : "none";
}

// Builds the canned answers first, then the table that refers to them, then runs the table against
// one server and one client. The recorded calls are compared last, as they exist only after the
// run. It returns void because the ASSERT macros leave the function with a plain return.
void eachMethodSendsItsRequestToItsPathAndConvertsTheAnswer()
{
    palisor::testing::LoopbackBackupServer server;
    // Each case supplies a single answer, so a call must not be repeated behind its back; the
    // refused call at the end of the table relies on this too.
    SaasApi api(agent_test::krtDestination(server.port()), orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt));
    // A call given this context is expected to send both the connection id "conn-7" and the
    // version type Copy. A call given no context sends neither field, which the cases with
    // std::nullopt check.
    const orvik::ConnectionContext copyContext("conn-7", Version::Copy);
    // An empty id is still a context: createStreamForRebuild must send the connection id field and
    // the version type, and not treat it as no context.
    const orvik::ConnectionContext emptyConnection("", Version::Backup);

    Saas::CreateStreamForRebuild::Response rebuild;
    rebuild.set_stream_repo_relative_path("streams/s-1");
    rebuild.set_latest_completed_stream_version(12);
    Saas::GetLatestCompletedVersion::Response completed;
    // The path carries stream s-1, configuration id 44 and version 5, while the message below says
    // version 6. The expected text has "s-1@5", "cfg=44" and "version=6", so each number can be
    // traced to its source.
    completed.mutable_version()->set_dedup_file_path("s-1/44/5/saas_obj");
    completed.mutable_version()->set_stream_version(6);
    completed.mutable_version()->set_end_offset(4096);
    // Differs from the answer above in the path alone, so the InvalidArgument expected for it can
    // only be due to the path. The request is still sent and compared, since the refusal comes
    // while converting the answer.
    Saas::GetLatestCompletedVersion::Response notAnObjectKey = completed;
    notAnObjectKey.mutable_version()->set_dedup_file_path("s-1/5/dedup.img");
    Saas::GetLatestSnapshotVersion::Response versionZero;
    // Sets the field explicitly although 0 is its default. The caller must get "0" for this answer
    // and "none" for a response in which the field was never set.
    versionZero.set_version_id(0);
    Saas::GetLatestRestorableFile::Response restorable;
    // The middle part is no number, unlike the 44 in the object key above. This path must come
    // back unchanged, which shows that getLatestRestorableFile does not parse it; the version 99
    // set below does not appear in the result.
    restorable.mutable_file()->set_dedup_file_path("s-1/conn-7/9/saas_obj");
    restorable.mutable_file()->set_stream_version(99);
    // Used by the cases of both deleteSnapshot and deleteSnapshot_V2, which makes the byte
    // comparison at the end of the function meaningful.
    Saas::SaasSnapshots snapshots;
    snapshots.set_stream_uuid("s-1");
    auto* workload = snapshots.add_workloads();
    workload->set_workload_uid("w-1");
    workload->set_snapshot_uuid("snap-1");
    // Protobuf does not promise an order for map entries when serializing. With a single entry in
    // the map the expected bytes are stable; a second one could make the comparison depend on
    // chance.
    Saas::BatchGetSnapshotVersions::Request rangesRequest;
    rangesRequest.set_stream_uuid("s-1");
    (*rangesRequest.mutable_snapshot_ranges())["snap-1"].set_start_version(0);
    Saas::BatchGetSnapshotVersions::Response ranges;
    (*ranges.mutable_snapshots())["snap-1"].add_version_ids(3);
    Saas::BatchGetCopyTargetVersions::Request copyTargetsRequest;
    copyTargetsRequest.set_stream_uuid("s-1");
    // This field has no presence, so a 0 in it leaves no bytes on the wire. The case therefore
    // expects a request with the stream uuid alone, although the id is set here.
    copyTargetsRequest.set_connection_config_id(0);
    Saas::BatchGetCopyTargetVersions::Response copyTargets;
    copyTargets.add_copy_target_versions()->set_version_uid("v-1");
    Saas::GetWorkloadUidBySnapshotUuid::Request workloadsRequest;
    workloadsRequest.set_stream_uuid("s-1");
    workloadsRequest.add_snapshot_uuids("snap-1");
    Saas::GetWorkloadUidBySnapshotUuid::Response workloads;
    (*workloads.mutable_snapshot_workloads())["snap-1"].add_workload_uids("w-1");
    Saas::ListSegments::Response segments;
    segments.set_threshold(8);
    segments.add_segments()->set_dedup_file_path("s-1/2/saas_obj");
    Saas::GetCompositionHoleRanges::Response holes;
    holes.add_hole_ranges()->set_length(512);
    holes.set_processed_end(1024);

    // Each case holds its name, the method path, the server's answer, the call to make, the
    // expected request bytes and the expected result as text. The lambdas capture the objects
    // above by reference and run only in runRpcCases, so those objects must outlive that call.
    const std::vector<agent_test::RpcCase> cases = {
        {"createStream with a configuration id; never the deprecated connection id", saasMethod("CreateStream"),
         answer(Saas::CreateStream::Response()),
         [&] {
             // The 0 is a given configuration id, not a missing one, so the expected request sets
             // the field. The next case passes std::nullopt and expects it left out.
             api.createStream("s-1", "volume", 0);
             return Done;
         },
         requestBytes<Saas::CreateStream::Request>([](auto& r) {
             r.set_stream_uuid("s-1");
             r.set_target_type("volume");
             r.set_connection_config_id(0);
         }),
         Done},
        {"createStream without a configuration id", saasMethod("CreateStream"), answer(Saas::CreateStream::Response()),
         [&] {
             // An empty target type is not expected in the request either: only the stream uuid is
             // set there.
             api.createStream("s-1", "", std::nullopt);
             return Done;
         },
         requestBytes<Saas::CreateStream::Request>([](auto& r) { r.set_stream_uuid("s-1"); }), Done},
        {"createStreamForRebuild: an empty connection id still travels", saasMethod("CreateStreamForRebuild"),
         answer(rebuild), [&] { return text(api.createStreamForRebuild("s-1", emptyConnection)); },
         requestBytes<Saas::CreateStreamForRebuild::Request>([](auto& r) {
             r.set_stream_uuid("s-1");
             r.set_connection_id("");
             r.set_version_type(Version::Backup);
         }),
         text(rebuild)},
        {"deleteStream", saasMethod("DeleteStream"), answer(Saas::DeleteStream::Response()),
         [&] {
             api.deleteStream("s-1", 42);
             return Done;
         },
         requestBytes<Saas::DeleteStream::Request>([](auto& r) {
             r.set_stream_uuid("s-1");
             r.set_connection_config_id(42);
         }),
         Done},
        {"getLatestCompletedVersion without a version", saasMethod("GetLatestCompletedVersion"),
         answer(Saas::GetLatestCompletedVersion::Response()),
         [&] { return text(api.getLatestCompletedVersion("", std::nullopt)); },
         requestBytes<Saas::GetLatestCompletedVersion::Request>([](auto& r) { r.set_stream_uuid(""); }), "none"},
        {"getLatestCompletedVersion parses the object key", saasMethod("GetLatestCompletedVersion"),
         answer(completed), [&] { return text(api.getLatestCompletedVersion("s-1", copyContext)); },
         requestBytes<Saas::GetLatestCompletedVersion::Request>([](auto& r) {
             r.set_stream_uuid("s-1");
             r.set_connection_id("conn-7");
             r.set_version_type(Version::Copy);
         }),
         "s-1@5 s-1/44/5/saas_obj cfg=44 version=6 end=4096"},
        {"getLatestCompletedVersion refuses a path that is no object key", saasMethod("GetLatestCompletedVersion"),
         answer(notAnObjectKey), [&] { return text(api.getLatestCompletedVersion("s-1", std::nullopt)); },
         requestBytes<Saas::GetLatestCompletedVersion::Request>([](auto& r) { r.set_stream_uuid("s-1"); }),
         "throws orvik::exception::InvalidArgument"},
        {"getLatestSnapshotVersion answers a present 0", saasMethod("GetLatestSnapshotVersion"), answer(versionZero),
         [&] { return text(api.getLatestSnapshotVersion("s-1", "snap-1", std::nullopt)); },
         requestBytes<Saas::GetLatestSnapshotVersion::Request>([](auto& r) {
             r.set_stream_uuid("s-1");
             r.set_snapshot_uuid("snap-1");
         }),
         "0"},
        {"getLatestSnapshotVersion without a version", saasMethod("GetLatestSnapshotVersion"),
         answer(Saas::GetLatestSnapshotVersion::Response()),
         [&] { return text(api.getLatestSnapshotVersion("s-1", "", copyContext)); },
         requestBytes<Saas::GetLatestSnapshotVersion::Request>([](auto& r) {
             // The empty snapshot uuid is passed on as given and the call is still made; the
             // client does not answer "none" by itself, the empty response does.
             r.set_stream_uuid("s-1");
             r.set_snapshot_uuid("");
             r.set_connection_id("conn-7");
             r.set_version_type(Version::Copy);
         }),
         "none"},
        {"getLatestRestorableFile returns the path unparsed", saasMethod("GetLatestRestorableFile"),
         answer(restorable),
         [&] {
             // The result is optional, so it is tested before it is read; an absent file gives
             // "none".
             const auto path = api.getLatestRestorableFile("s-1", std::nullopt);
             return path ? path->str() : "none";
         },
         requestBytes<Saas::GetLatestRestorableFile::Request>([](auto& r) { r.set_stream_uuid("s-1"); }),
         "s-1/conn-7/9/saas_obj"},
        {"getLatestRestorableFile without a file", saasMethod("GetLatestRestorableFile"),
         answer(Saas::GetLatestRestorableFile::Response()),
         [&] { return api.getLatestRestorableFile("s-1", std::nullopt) ? "some" : "none"; },
         requestBytes<Saas::GetLatestRestorableFile::Request>([](auto& r) { r.set_stream_uuid("s-1"); }), "none"},
        {"deleteSnapshot", saasMethod("DeleteSnapshot"), answer(Saas::DeleteSnapshot::Response()),
         [&] {
             api.deleteSnapshot(snapshots);
             return Done;
         },
         requestBytes<Saas::DeleteSnapshot::Request>([&](auto& r) { *r.mutable_snapshots() = snapshots; }), Done},
        {"deleteSnapshot_V2: the same bytes on its own path", saasMethod("DeleteSnapshot_V2"),
         answer(Saas::DeleteSnapshot::Response()),
         [&] {
             // Same argument as in the case before; only the method path differs. This must stay
             // the only V2 case, since the check after the run expects exactly one recorded call.
             api.deleteSnapshot_V2(snapshots);
             return Done;
         },
         requestBytes<Saas::DeleteSnapshot::Request>([&](auto& r) { *r.mutable_snapshots() = snapshots; }), Done},
        {"deleteSnapshot of nothing still sends a present, empty field", saasMethod("DeleteSnapshot"),
         answer(Saas::DeleteSnapshot::Response()),
         [&] {
             // In the protobuf wire format 0x0a is the tag of field 1 with a length-delimited
             // value, and 0x00 is its length. The expected string is built with an explicit size
             // of 2, because a plain C string would end at the zero byte and lose it.
             api.deleteSnapshot(Saas::SaasSnapshots());
             return Done;
         },
         std::string("\x0a\x00", 2), Done},
        {"batchSetWorkingVersion keeps the order", saasMethod("BatchSetWorkingVersion"),
         answer(Saas::BatchSetWorkingVersion::Response()),
         [&] {
             // s-2 stands before s-1 on purpose of the check: a client that sorted the streams or
             // gathered them in an ordered map would send other bytes than the expected ones.
             api.batchSetWorkingVersion("conn-7", {{"s-2", 0}, {"s-1", 5}}, 3);
             return Done;
         },
         requestBytes<Saas::BatchSetWorkingVersion::Request>([](auto& r) {
             r.set_connection_id("conn-7");
             auto* first = r.add_working_versions();
             first->set_stream_uuid("s-2");
             first->set_stream_version(0);
             auto* second = r.add_working_versions();
             second->set_stream_uuid("s-1");
             second->set_stream_version(5);
             r.set_connection_config_id(3);
         }),
         Done},
        {"batchSetWorkingVersion of an empty batch still calls", saasMethod("BatchSetWorkingVersion"),
         answer(Saas::BatchSetWorkingVersion::Response()),
         [&] {
             // Nothing to set is no reason to skip the call: the server must still see a request,
             // with neither working versions nor a configuration id in it.
             api.batchSetWorkingVersion("", {}, std::nullopt);
             return Done;
         },
         requestBytes<Saas::BatchSetWorkingVersion::Request>([](auto& r) { r.set_connection_id(""); }), Done},
        {"batchCommitWorkingVersion", saasMethod("BatchCommitWorkingVersion"),
         answer(Saas::BatchCommitWorkingVersion::Response()),
         [&] {
             api.batchCommitWorkingVersion("conn-7", {"s-2", "s-1"}, std::nullopt);
             return Done;
         },
         requestBytes<Saas::BatchCommitWorkingVersion::Request>([](auto& r) {
             r.set_connection_id("conn-7");
             r.add_stream_uuids("s-2");
             r.add_stream_uuids("s-1");
         }),
         Done},
        {"triggerCompact", saasMethod("TriggerSaasCompact"), answer(Saas::TriggerSaasCompact::Response()),
         [&] {
             // The two ways of giving nothing differ: std::nullopt leaves its field out, while the
             // empty source connection id is set in the expected request.
             api.triggerCompact("s-1", std::nullopt, "");
             return Done;
         },
         requestBytes<Saas::TriggerSaasCompact::Request>([](auto& r) {
             r.set_stream_uuid("s-1");
             r.set_source_connection_id("");
         }),
         Done},
        {"batchGetSnapshotVersions passes the request through", saasMethod("BatchGetSnapshotVersions"),
         answer(ranges), [&] { return text(api.batchGetSnapshotVersions(rangesRequest)); },
         rangesRequest.SerializeAsString(), text(ranges)},
        {"batchGetCopyTargetVersions: a plain configuration id 0 is not sent", saasMethod("BatchGetCopyTargetVersions"),
         answer(copyTargets), [&] { return text(api.batchGetCopyTargetVersions(copyTargetsRequest)); },
         requestBytes<Saas::BatchGetCopyTargetVersions::Request>([](auto& r) { r.set_stream_uuid("s-1"); }),
         text(copyTargets)},
        {"cleanupSaasFile", saasMethod("CleanupSaasFile"), answer(Saas::CleanupSaasFile::Response()),
         [&] {
             // Version 0 is handed over as a real value, and the context is split into its
             // connection id and version type.
             api.cleanupSaasFile("s-1", 0, copyContext);
             return Done;
         },
         requestBytes<Saas::CleanupSaasFile::Request>([](auto& r) {
             r.set_stream_uuid("s-1");
             r.set_latest_completed_stream_version(0);
             r.set_connection_id("conn-7");
             r.set_version_type(Version::Copy);
         }),
         Done},
        {"getWorkloadUidBySnapshotUuid passes the request through", saasMethod("GetWorkloadUidBySnapshotUuid"),
         answer(workloads), [&] { return text(api.getWorkloadUidBySnapshotUuid(workloadsRequest)); },
         workloadsRequest.SerializeAsString(), text(workloads)},
        {"listSegments", saasMethod("ListSegments"), answer(segments),
         [&] { return text(api.listSegments("s-1", std::nullopt)); },
         requestBytes<Saas::ListSegments::Request>([](auto& r) { r.set_stream_uuid("s-1"); }), text(segments)},
        {"discardUncommittedImages", saasMethod("DiscardUncommittedImages"),
         answer(Saas::DiscardUncommittedImages::Response()),
         [&] {
             api.discardUncommittedImages("s-1", copyContext, 7);
             return Done;
         },
         requestBytes<Saas::DiscardUncommittedImages::Request>([](auto& r) {
             r.set_stream_uuid("s-1");
             r.set_connection_id("conn-7");
             r.set_version_type(Version::Copy);
             r.set_stream_version(7);
         }),
         Done},
        {"getCompositionHoleRanges returns the single answer", saasMethod("GetCompositionHoleRanges"), answer(holes),
         [&] { return text(api.getCompositionHoleRanges("s-1/2/saas_obj", 0, 1 << 20, 0, std::nullopt)); },
         requestBytes<Saas::GetCompositionHoleRanges::Request>([](auto& r) {
             // The call passes two zeros, but the expected request sets only the composition step
             // to 0; the other zero and the std::nullopt have no field set for them. The end
             // offset is 1 << 20, that is 1048576.
             r.set_dedup_file_path("s-1/2/saas_obj");
             r.set_end_offset(1 << 20);
             r.set_composition_step(0);
         }),
         text(holes)},
        {"a refused call reaches the caller", saasMethod("DeleteStream"),
         Outcome::status(grpc::StatusCode::NOT_FOUND, "no such stream"),
         [&] {
             // The server answers NOT_FOUND, which has to surface as the matching exception type
             // instead of being swallowed. The request bytes are compared for the failed call as
             // well.
             api.deleteStream("gone", std::nullopt);
             return Done;
         },
         requestBytes<Saas::DeleteStream::Request>([](auto& r) { r.set_stream_uuid("gone"); }),
         "throws orvik::exception::server::GrpcNotFound"},
    };
    agent_test::runRpcCases(server, cases);

    // The table calls DeleteSnapshot twice, first with the filled snapshots and then with an empty
    // message. front() is the filled one only while those cases keep that order.
    const auto v1 = server.callsOf(saasMethod("DeleteSnapshot"));
    const auto v2 = server.callsOf(saasMethod("DeleteSnapshot_V2"));
    // These stop the function before front() is called on an empty list, which would be undefined
    // behaviour.
    ASSERT_FALSE(v1.empty());
    ASSERT_EQ(v2.size(), 1u);
    EXPECT_EQ(v1.front().requestBytes, v2.front().requestBytes);
}

TEST(SaasApi, EachMethodSendsItsRequestToItsPathAndConvertsTheAnswer)
{
    agent_test::inAChildThatKeepsGrpc(eachMethodSendsItsRequestToItsPathAndConvertsTheAnswer);
}

TEST(SaasApi, RefusesADestinationWithoutAccount)
{
    // No server runs here and the retry policy is null, so the refusal has to come while the
    // object is being constructed, before any call. The stream token is given, which leaves the
    // empty account as the reason the error text must name.
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [] { SaasApi(agent_test::krtDestination(1, agent_test::StreamToken, ""), nullptr); }, "accountId empty");
}

} // namespace
