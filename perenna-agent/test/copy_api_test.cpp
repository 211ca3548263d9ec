// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy.pb.h"
#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/exception"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/agent_destination.h"
#include "support/rpc_cases.h"
#include "version.pb.h"
#include "zelmdedup-agent/grpc/copy_api.h"

namespace {

namespace Copy = DedupEngine::Grpc::Backup::Copy;
namespace Version = DedupEngine::Grpc::Backup::Version;
using agent_test::Done;
using agent_test::requestBytes;
using agent_test::text;
using DedupAgent::Grpc::CopyApi;
using palisor::testing::Outcome;

// Gives the full RPC path of a method of the BackupCopy service, used both to script the server
// and to look up its calls.
std::string copyMethod(const std::string& rpc)
{
    return agent_test::backupMethod("BackupCopy", rpc);
}

// Adds an overload for status lists to the shared text() helpers, so that these results can be
// compared as strings too. Each status is written as its number, which also works for a number
// that has no enumerator; statuses 1 and 2 give "1;2;".
std::string text(const std::vector<orvik::CopyMetaFileStatus>& statuses)
{
    std::string rendered;
    for (const orvik::CopyMetaFileStatus status : statuses) {
        rendered += std::to_string(static_cast<int>(status)) + ";";
    }
    return rendered;
}

// Pairs a loopback server with a client pointed at it. The order of the members matters: server
// must be declared first, because the initializer of api reads its port.
class CopyApiTest : public ::testing::Test {
protected:
    palisor::testing::LoopbackBackupServer server;
    // With retries turned off, a scripted failure reaches the caller at once, which the refused
    // call at the end of the table depends on.
    const CopyApi api{agent_test::krtDestination(server.port()),
                      orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt)};
};

// Checks the client's methods through one table. A row holds a label, the RPC path, the scripted
// outcome, the call to make, the request bytes the server must receive and the result rendered as
// text. The messages are built up front because the lambdas capture them by reference, so they
// must stay alive until runRpcCases returns.
TEST_F(CopyApiTest, EachMethodSendsItsRequestToItsPathAndConvertsTheAnswer)
{
    Copy::BatchCreateCopyTasks::Request batch;
    batch.add_tasks()->set_version_uid("v-1");
    batch.set_source_connection_id("");
    Copy::BatchCreateCopyTasks::Response created;
    created.add_job_items()->set_job_id(5);
    Copy::BatchCreateSaasCopyTasks::Request saasBatch;
    saasBatch.set_saas_stream_uuid("s-1");
    saasBatch.add_workloads()->add_versions()->set_immutable_time(0);
    Copy::BatchCreateSaasCopyTasks::Response saasCreated;
    saasCreated.add_rejected_tasks()->set_reason("locked");
    Copy::CancelCopyTask::Response cancelled;
    // A task that could not be cancelled is reported inside a successful answer, so the caller
    // gets FAILED as data and no exception.
    cancelled.add_results()->set_status(Copy::CancelCopyTask::Result::FAILED);
    Copy::BatchGetCopyTargetVersion::Response targets;
    targets.add_copy_target_version_infos()->set_immutable_time(0);
    Copy::BatchAddCopyTargetVersion::Request add;
    add.add_tasks()->add_fids(9);
    // Protobuf writes a field set to 0 only if the field tracks presence. The expected bytes are
    // serialized from this same message, so the row fails if the wrapper loses such a field on the
    // way.
    add.set_connection_config_id(0);
    // Two rows share this answer, the one for a single version and the SaaS one; both must return
    // the bare job id as "31".
    Copy::SetCopyTargetVersionImmutableTime::Response job;
    job.set_job_id(31);
    Copy::BatchSetCopyTargetVersionImmutableTime::Request batchImmutable;
    (*batchImmutable.mutable_version_immutable_times())["v-1"] = 1700000000;
    Copy::GetImmutableTimeSettingProgress::Response progress;
    progress.set_is_progressing(true);
    progress.set_percentage(0.5f);
    Copy::BatchTriggerCopyDestinationCallback::Request trigger;
    trigger.add_tasks()->set_version_uid("v-1");
    trigger.set_saas_stream_version(0);
    Copy::BatchTriggerCopyDestinationCallback::Response triggered;
    triggered.add_results()->set_error_msg("");
    Copy::DeleteCopyTargetVersionByTargets::Request byTargets;
    byTargets.add_target_ids("t-1");
    Copy::EnsureConnectionConfig::Response configZero;
    // An id of 0 that is present must come back as "0", distinct from the "none" of an answer that
    // has no id.
    configZero.set_connection_config_id(0);
    Copy::StatCopyFile::Request statFiles;
    statFiles.add_file_paths("a/b");
    statFiles.set_version_type(Version::Copy);
    Copy::StatCopyFile::Response stats;
    // A negative status is part of the answer and is returned as it stands, without being turned
    // into an exception.
    stats.add_files()->set_status(-1);
    Copy::BatchEnsureCopyTargetVersionMeta::Task firstMeta;
    firstMeta.set_version_uid("v-1");
    firstMeta.set_target_meta_path("");
    Copy::BatchEnsureCopyTargetVersionMeta::Task secondMeta;
    secondMeta.set_version_uid("v-2");
    Copy::BatchEnsureCopyTargetVersionMeta::Response metaStatuses;
    // Two results are scripted for a call that sends three tasks, to show that the returned list
    // follows the answer and not the request.
    metaStatuses.add_results(1);
    metaStatuses.add_results(2);
    Copy::BatchFinishCopyTargetVersionMeta::Task finished;
    // Here the names travel as one comma-separated string, whereas the GetVersionMetaFilenames
    // answer below has a repeated field with one entry per name.
    finished.set_meta_filenames("a.meta,b.meta");
    finished.set_meta_size(77);
    Copy::GetVersionMetaFilenames::Response filenames;
    filenames.set_target_meta_path("meta/v-1");
    filenames.add_meta_filenames("a.meta");
    Copy::CreateConnectorDaemon::Request daemon;
    daemon.mutable_target_info()->set_target_type("volume");
    daemon.set_timeout(-1);
    Copy::CreateConnectorDaemon::Response daemonJob;
    daemonJob.set_job_id(8);
    Copy::SetSaasCopyVersionImmutableTime::Request saasImmutable;
    saasImmutable.set_connection_id("conn-7");
    saasImmutable.set_connection_config_id(0);
    Copy::BatchDiscardCopyVersion::Request discard;
    discard.add_discard_copy_version_infos()->add_paths("a/b");
    Copy::BatchUpdateWorkloadSpec::Request specs;
    specs.add_workload_specs()->set_workload_spec("{}");
    Copy::ListVersionsContainingFiles::Response containing;
    containing.add_version_uids("v-3");
    Copy::GetCopyProgress::Response copyProgress;
    copyProgress.set_status(Copy::Running);
    copyProgress.set_uploaded_size(0);
    Copy::NegotiateWorkload::Request negotiate;
    negotiate.add_workload_types(Version::VM);
    negotiate.add_workload_types(Version::PC);
    Copy::NegotiateWorkload::Response supported;
    // The answer names only one of the two requested types, so a client that echoed the request
    // would be noticed.
    supported.add_supported_workload_types(Version::PC);

    // Rows whose method takes a whole request message expect that message's own bytes. Rows whose
    // method takes plain arguments build the expected message by hand, which pins how each
    // argument maps to a field.
    const std::vector<agent_test::RpcCase> cases = {
        {"batchCreateCopyTasks", copyMethod("BatchCreateCopyTasks"), Outcome::reply(created),
         [&] { return text(api.batchCreateCopyTasks(batch)); }, batch.SerializeAsString(), text(created)},
        {"batchCreateSaasCopyTasks", copyMethod("BatchCreateSaasCopyTasks"), Outcome::reply(saasCreated),
         [&] { return text(api.batchCreateSaasCopyTasks(saasBatch)); }, saasBatch.SerializeAsString(),
         text(saasCreated)},
        {"cancelCopyTask keeps the order", copyMethod("CancelCopyTask"), Outcome::reply(cancelled),
         [&] {
             // The ids are passed in descending order on purpose: a client that sorted them would
             // send v-1 first and fail the byte comparison.
             return text(api.cancelCopyTask({"v-2", "v-1"}));
         },
         requestBytes<Copy::CancelCopyTask::Request>([](auto& r) {
             r.add_version_uids("v-2");
             r.add_version_uids("v-1");
         }),
         text(cancelled)},
        {"batchGetCopyTargetVersion of no version still calls", copyMethod("BatchGetCopyTargetVersion"),
         Outcome::reply(targets), [&] { return text(api.batchGetCopyTargetVersion({})); }, "", text(targets)},
        {"batchAddCopyTargetVersion", copyMethod("BatchAddCopyTargetVersion"),
         Outcome::reply(Copy::BatchAddCopyTargetVersion::Response()),
         [&] {
             // Methods without a return value yield Done, which gives the row something to compare
             // and shows that the call came back without throwing.
             api.batchAddCopyTargetVersion(add);
             return Done;
         },
         add.SerializeAsString(), Done},
        {"batchAddCopyTargetVersion_V2: the same bytes on its own path", copyMethod("BatchAddCopyTargetVersion_V2"),
         Outcome::reply(Copy::BatchAddCopyTargetVersion::Response()),
         [&] {
             // The _V2 method takes the same message, so only the path tells the two apart; a
             // mix-up would show as a call on the wrong path.
             api.batchAddCopyTargetVersion_V2(add);
             return Done;
         },
         add.SerializeAsString(), Done},
        {"setCopyTargetVersionImmutableTime returns the job", copyMethod("SetCopyTargetVersionImmutableTime"),
         Outcome::reply(job), [&] { return text(api.setCopyTargetVersionImmutableTime("v-1", 0, "keys/k", "")); },
         requestBytes<Copy::SetCopyTargetVersionImmutableTime::Request>([](auto& r) {
             // Only the version and the key path are expected, although the call also passes an
             // immutable time of 0: that plain 0 leaves no bytes in the request.
             r.set_version_uid("v-1");
             r.set_encryption_key_path("keys/k");
         }),
         "31"},
        {"batchSetCopyTargetVersionImmutableTime without a job id gives 0",
         copyMethod("BatchSetCopyTargetVersionImmutableTime"),
         Outcome::reply(Copy::BatchSetCopyTargetVersionImmutableTime::Response()),
         [&] { return text(api.batchSetCopyTargetVersionImmutableTime(batchImmutable)); },
         batchImmutable.SerializeAsString(), "0"},
        {"getImmutableTimeSettingProgress", copyMethod("GetImmutableTimeSettingProgress"), Outcome::reply(progress),
         [&] { return text(api.getImmutableTimeSettingProgress(31, "v-1")); },
         requestBytes<Copy::GetImmutableTimeSettingProgress::Request>([](auto& r) {
             r.set_job_id(31);
             r.set_version_uid("v-1");
         }),
         text(progress)},
        {"batchTriggerCopyDestinationCallback", copyMethod("BatchTriggerCopyDestinationCallback"),
         Outcome::reply(triggered), [&] { return text(api.batchTriggerCopyDestinationCallback(trigger)); },
         trigger.SerializeAsString(), text(triggered)},
        {"deleteCopyTargetVersionByTargets", copyMethod("DeleteCopyTargetVersionByTargets"),
         Outcome::reply(Copy::DeleteCopyTargetVersionByTargets::Response()),
         [&] {
             api.deleteCopyTargetVersionByTargets(byTargets);
             return Done;
         },
         byTargets.SerializeAsString(), Done},
        {"ensureConnectionConfig: no configuration in the answer is empty", copyMethod("EnsureConnectionConfig"),
         Outcome::reply(Copy::EnsureConnectionConfig::Response()),
         [&] { return text(api.ensureConnectionConfig("conn-7", std::nullopt)); },
         requestBytes<Copy::EnsureConnectionConfig::Request>([](auto& r) { r.set_connection_id("conn-7"); }), "none"},
        {"ensureConnectionConfig: a present 0 and a present Backup type", copyMethod("EnsureConnectionConfig"),
         Outcome::reply(configZero), [&] { return text(api.ensureConnectionConfig("conn-7", Version::Backup)); },
         requestBytes<Copy::EnsureConnectionConfig::Request>([](auto& r) {
             // The version type is an optional argument. Given, it is set explicitly in the
             // request, even for Backup; the row above passes nullopt and expects the connection
             // id alone.
             r.set_connection_id("conn-7");
             r.set_version_type(Version::Backup);
         }),
         "0"},
        {"statCopyFile", copyMethod("StatCopyFile"), Outcome::reply(stats),
         [&] { return text(api.statCopyFile(statFiles)); }, statFiles.SerializeAsString(), text(stats)},
        {"batchEnsureCopyTargetVersionMeta: one status per result, values unchecked",
         copyMethod("BatchEnsureCopyTargetVersionMeta"), Outcome::reply(metaStatuses),
         [&] {
             // firstMeta is given twice and must be sent twice, in this order, so the client may
             // not merge equal tasks. The result still has two entries, as many as the answer
             // holds.
             return text(api.batchEnsureCopyTargetVersionMeta({firstMeta, secondMeta, firstMeta}));
         },
         requestBytes<Copy::BatchEnsureCopyTargetVersionMeta::Request>([&](auto& r) {
             *r.add_tasks() = firstMeta;
             *r.add_tasks() = secondMeta;
             *r.add_tasks() = firstMeta;
         }),
         "1;2;"},
        {"batchEnsureCopyTargetVersionMeta: an answer without results", copyMethod("BatchEnsureCopyTargetVersionMeta"),
         Outcome::reply(Copy::BatchEnsureCopyTargetVersionMeta::Response()),
         [&] { return text(api.batchEnsureCopyTargetVersionMeta({secondMeta})); },
         requestBytes<Copy::BatchEnsureCopyTargetVersionMeta::Request>([&](auto& r) { *r.add_tasks() = secondMeta; }),
         ""},
        {"batchFinishCopyTargetVersionMeta", copyMethod("BatchFinishCopyTargetVersionMeta"),
         Outcome::reply(Copy::BatchFinishCopyTargetVersionMeta::Response()),
         [&] {
             // The client takes a list of tasks and wraps it in the request itself, which is why
             // the expected bytes are built from a Request with one added task.
             api.batchFinishCopyTargetVersionMeta({finished});
             return Done;
         },
         requestBytes<Copy::BatchFinishCopyTargetVersionMeta::Request>([&](auto& r) { *r.add_tasks() = finished; }),
         Done},
        {"getVersionMetaFilenames", copyMethod("GetVersionMetaFilenames"), Outcome::reply(filenames),
         [&] { return text(api.getVersionMetaFilenames("v-1")); },
         requestBytes<Copy::GetVersionMetaFilenames::Request>([](auto& r) { r.set_version_uid("v-1"); }),
         text(filenames)},
        {"getVersionMetaFilenames_V2: the same bytes on its own path", copyMethod("GetVersionMetaFilenames_V2"),
         Outcome::reply(filenames), [&] { return text(api.getVersionMetaFilenames_V2("v-1")); },
         requestBytes<Copy::GetVersionMetaFilenames::Request>([](auto& r) { r.set_version_uid("v-1"); }),
         text(filenames)},
        {"createConnectorDaemon", copyMethod("CreateConnectorDaemon"), Outcome::reply(daemonJob),
         [&] { return text(api.createConnectorDaemon(daemon)); }, daemon.SerializeAsString(), text(daemonJob)},
        {"setSaasCopyVersionImmutableTime returns the job", copyMethod("SetSaasCopyVersionImmutableTime"),
         Outcome::reply(job), [&] { return text(api.setSaasCopyVersionImmutableTime(saasImmutable)); },
         saasImmutable.SerializeAsString(), "31"},
        {"batchDiscardCopyVersion", copyMethod("BatchDiscardCopyVersion"),
         Outcome::reply(Copy::BatchDiscardCopyVersion::Response()),
         [&] {
             api.batchDiscardCopyVersion(discard);
             return Done;
         },
         discard.SerializeAsString(), Done},
        {"batchUpdateWorkloadSpec", copyMethod("BatchUpdateWorkloadSpec"),
         Outcome::reply(Copy::BatchUpdateWorkloadSpec::Response()),
         [&] {
             api.batchUpdateWorkloadSpec(specs);
             return Done;
         },
         specs.SerializeAsString(), Done},
        {"listVersionsContainingFiles: a plain configuration id 0 is not sent",
         copyMethod("ListVersionsContainingFiles"), Outcome::reply(containing),
         [&] {
             // The configuration id is a plain number here, so 0 cannot be told from "not set" and
             // is left out; the expected request holds just the two paths. Compare
             // ensureConnectionConfig, where a 0 in the answer is kept apart from a missing id.
             return text(api.listVersionsContainingFiles(0, {"a/b", "a/c"}));
         },
         requestBytes<Copy::ListVersionsContainingFiles::Request>([](auto& r) {
             r.add_paths("a/b");
             r.add_paths("a/c");
         }),
         text(containing)},
        {"getCopyProgress", copyMethod("GetCopyProgress"), Outcome::reply(copyProgress),
         [&] { return text(api.getCopyProgress(8)); },
         requestBytes<Copy::GetCopyProgress::Request>([](auto& r) { r.set_job_id(8); }), text(copyProgress)},
        {"negotiateWorkload", copyMethod("NegotiateWorkload"), Outcome::reply(supported),
         [&] { return text(api.negotiateWorkload(negotiate)); }, negotiate.SerializeAsString(), text(supported)},
        {"a refused call reaches the caller", copyMethod("GetCopyProgress"),
         Outcome::status(grpc::StatusCode::NOT_FOUND, "no such job"), [&] { return text(api.getCopyProgress(9)); },
         requestBytes<Copy::GetCopyProgress::Request>([](auto& r) { r.set_job_id(9); }),
         "throws orvik::exception::server::GrpcNotFound"},
    };
    // Plays the rows against the one server. The last row expects the gRPC status NOT_FOUND to
    // surface as the exception type GrpcNotFound, rendered as text like any other result.
    agent_test::runRpcCases(server, cases);
}

// Covers the case of no retry policy being passed: the client must then still retry a call that
// failed with UNAVAILABLE.
TEST(CopyApiRetry, AnEmptyPolicyRetriesByTheDestinationsDefaultWithTheSameBytes)
{
    // Has to exist before the call, so that the wait between the two attempts goes through its
    // hook and can be counted.
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    palisor::testing::LoopbackBackupServer server;
    // The outcomes are used up in order: the first attempt is refused, the second gets an answer
    // that carries no configuration id, hence the nullopt below.
    server.script(copyMethod("EnsureConnectionConfig"),
                  {Outcome::status(grpc::StatusCode::UNAVAILABLE, "pod restarting"),
                   Outcome::reply(Copy::EnsureConnectionConfig::Response())});
    const CopyApi api(agent_test::krtDestination(server.port()), nullptr);

    EXPECT_EQ(api.ensureConnectionConfig("conn-7", Version::Copy), std::nullopt);
    const auto attempts = server.callsOf(copyMethod("EnsureConnectionConfig"));
    ASSERT_EQ(attempts.size(), 2u);
    // A retry must repeat the request byte for byte, so that the server sees the same call again.
    EXPECT_EQ(attempts[0].requestBytes, attempts[1].requestBytes);
    // One wait lies between the two attempts, and none follows the successful one.
    EXPECT_EQ(sleeps.requested().size(), 1u);
}

TEST(CopyApiConstruction, RefusesADestinationWithoutAccount)
{
    // The lambda only constructs the client and no server is running, so the account check must
    // happen in the constructor and not at the first call.
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [] { CopyApi(agent_test::krtDestination(1, agent_test::StreamToken, ""), nullptr); }, "accountId empty");
}

} // namespace
