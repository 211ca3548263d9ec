// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "instant_restore.pb.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "orvik/target_info.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/sleep_recorder.h"
#include "restore_job_queue.pb.h"
#include "restore_management.pb.h"
#include "restore_portal.pb.h"
#include "restore_stream.pb.h"
#include "support/agent_destination.h"
#include "zelmdedup-agent/grpc/restore_api.h"

namespace {

namespace Restore = DedupEngine::Grpc::Restore::Stream;
namespace Portal = DedupEngine::Grpc::Restore::Portal;
namespace InstantRestore = DedupEngine::Grpc::Restore::InstantRestore;
namespace JobQueue = DedupEngine::Grpc::Restore::JobQueue;
namespace Management = DedupEngine::Grpc::Restore::Management;
using agent_test::krtDestination;
using DedupAgent::Grpc::RestoreApi;
using palisor::testing::expectError;
using palisor::testing::LoopbackBackupServer;
using palisor::testing::Outcome;

// Builds the path gRPC puts on the wire, package and service, then the method. RestoreStream and
// ReadFile give "/DedupEngine.Grpc.RestoreService.V1.RestoreStream/ReadFile". The server's scripts
// and recorded calls are matched on this text.
std::string method(const std::string& service, const std::string& rpc)
{
    return "/DedupEngine.Grpc.RestoreService.V1." + service + "/" + rpc;
}

std::string streamMethod(const std::string& rpc)
{
    return method("RestoreStream", rpc);
}

// The failure used wherever a test wants a retry, since the default policy tries again after it.
Outcome unavailable()
{
    return Outcome::status(grpc::StatusCode::UNAVAILABLE, "pod restarting");
}

// An empty token can be passed in to build an answer the client has to refuse.
Restore::CreateStream::Response createdStream(const std::string& token = "restore-token-1")
{
    Restore::CreateStream::Response response;
    response.set_token(token);
    return response;
}

// Each test gets its own server and sleep recorder, so scripts, recorded calls and sleep counts do
// not carry over.
class RestoreApiTest : public ::testing::Test {
protected:
    // Fills in what the tests rarely vary. The uuid is passed on each call, even when the
    // own-cache flag is off, so a test can see that it is then left out of the request.
    std::string createStream(
        bool isOwnSelfCache, const std::optional<std::string>& connectionId, const std::optional<std::string>& filePath,
        const std::optional<api::GetCredResponse>& credential,
        const std::optional<orvik::TargetInfo>& targetInfo = std::nullopt,
        orvik::IsCancelCB isCanceled = [] { return false; },
        const std::shared_ptr<orvik::RetryPolicy>& policy = nullptr)
    {
        // The destination carries an empty token because this call is what obtains one. The length
        // 2 is given explicitly since the uuid is raw bytes, not text.
        return RestoreApi::createRestoreStream(krtDestination(server.port(), ""), targetInfo, isOwnSelfCache,
                                               std::string("\x01\xab", 2), connectionId, std::move(isCanceled), policy,
                                               filePath, credential);
    }

    // Collects the sleeps that retries ask for, so tests can count them.
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    LoopbackBackupServer server;
};

TEST_F(RestoreApiTest, CreateStreamSendsOnlyWhatTheCallerGaveAndACredentialWinsOverAPath)
{
    // A standing outcome answers call after call, while scripted ones are used up in order and
    // come before it.
    server.setStanding(streamMethod("CreateStream"), Outcome::reply(createdStream()));
    api::GetCredResponse credential;
    credential.set_connection_id("conn-cred");
    struct Case {
        const char* name;
        bool isOwnSelfCache;
        std::optional<std::string> connectionId;
        std::optional<std::string> filePath;
        std::optional<api::GetCredResponse> credential;
        std::function<void(Restore::CreateStream::Request&)> expected;
    };
    // Each case writes the wanted request by hand, starting from an empty message, so a field sent
    // without need shows up as a difference.
    const Case cases[] = {
        {"nothing given, nothing sent, whatever the uuid", false, std::nullopt, std::nullopt, std::nullopt,
         [](Restore::CreateStream::Request&) {}},
        {"own cache sends the uuid as lower-case hex", true, std::nullopt, std::nullopt, std::nullopt,
         [](Restore::CreateStream::Request& r) {
             // The two uuid bytes 0x01 and 0xab become four hex digits, keeping the leading zero.
             r.set_own_self_cache(true);
             r.set_local_repo_uuid("01ab");
         }},
        {"an empty connection id still travels", false, std::string(), std::string("/vol/a.img"), std::nullopt,
         [](Restore::CreateStream::Request& r) {
             // An optional string set to empty is still present on the wire, unlike one that was
             // not given. The client must test for presence, not for emptiness.
             r.set_connection_id("");
             r.set_file_path("/vol/a.img");
         }},
        {"credential wins over path", false, std::string("conn-1"), std::string("/vol/a.img"), credential,
         [&](Restore::CreateStream::Request& r) {
             // The case also passes a path, but the expected request has none: with a credential
             // given, the path is dropped.
             r.set_connection_id("conn-1");
             *r.mutable_cred_response() = credential;
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(createStream(c.isOwnSelfCache, c.connectionId, c.filePath, c.credential), "restore-token-1")
            << c.name;
        Restore::CreateStream::Request expected;
        c.expected(expected);
        Restore::CreateStream::Request sent;
        ASSERT_TRUE(server.calls().back().parseRequest(sent));
        // Comparing the serialized bytes covers the whole message, including whether an empty
        // optional field is present.
        EXPECT_EQ(sent.SerializeAsString(), expected.SerializeAsString()) << c.name;
        EXPECT_EQ(sent.has_file_path(), expected.has_file_path()) << c.name;
    }

    // Target information travels in the call's metadata and is not part of the request message.
    createStream(false, std::nullopt, std::nullopt, std::nullopt, orvik::TargetInfo{"volume", "disk-3"});
    const auto call = server.calls().back();
    EXPECT_EQ(call.metadataValue("x_target_type"), "volume");
    EXPECT_EQ(call.metadataValue("x_target_id"), "disk-3");
    EXPECT_EQ(call.metadataValue("account"), agent_test::Account);
    // With an empty token the header is left out altogether, not sent with an empty value.
    EXPECT_FALSE(call.metadataValue("token").has_value());
}

TEST_F(RestoreApiTest, CreateStreamRefusesNoAccountAnEmptyTokenAndStopsWhenCanceled)
{
    // The third argument of krtDestination is the account. Without one the call fails before
    // anything is sent.
    expectError<orvik::exception::InvalidArgument>(
        [&] {
            RestoreApi::createRestoreStream(
                krtDestination(server.port(), "", ""), std::nullopt, false, "", std::nullopt, [] { return false; },
                nullptr, std::nullopt, std::nullopt);
        },
        "accountId empty");
    // A cancel callback that is true from the start stops the first attempt too.
    expectError<orvik::exception::Cancel>(
        [&] { createStream(false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, [] { return true; }); },
        "Create restore stream is canceled");
    EXPECT_TRUE(server.calls().empty());
    // The call itself succeeds here, but an empty token in the answer counts as a missing one, so
    // the caller does not receive an unusable token.
    server.setStanding(streamMethod("CreateStream"), Outcome::reply(createdStream("")));
    expectError<orvik::exception::InvalidArgument>(
        [&] { createStream(false, std::nullopt, std::nullopt, std::nullopt); }, "member [token] doesn't exist");

    // Canceled between attempts: the retry is never sent.
    server.script(streamMethod("CreateStream"), {unavailable(), Outcome::reply(createdStream())});
    // Counts the cancel checks. The first returns false and lets the attempt go out; the second,
    // after the UNAVAILABLE answer, returns true.
    int asked = 0;
    expectError<orvik::exception::Cancel>(
        [&] {
            createStream(false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, [&] { return ++asked > 1; });
        },
        "Create restore stream is canceled");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(server.calls().size(), 2u); // the empty-token answer and the first attempt
}

TEST_F(RestoreApiTest, CreateStreamWithoutPolicyRetriesUnderTheDefaultOne)
{
    // A null policy means the default one, not no retries: two failures lead to two sleeps and a
    // third call that succeeds.
    server.script(streamMethod("CreateStream"), {unavailable(), unavailable(), Outcome::reply(createdStream())});
    EXPECT_EQ(createStream(false, std::nullopt, std::nullopt, std::nullopt), "restore-token-1");
    EXPECT_EQ(server.calls().size(), 3u);
    EXPECT_EQ(sleeps.requested().size(), 2u);

    server.script(streamMethod("CreateStream"), {unavailable(), Outcome::reply(createdStream())});
    // With a no-retry policy the first failure reaches the caller as its typed exception, although
    // the next scripted answer would have succeeded.
    expectError<orvik::exception::server::GrpcUnavailable>(
        [&] {
            createStream(
                false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, [] { return false; },
                orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt));
        },
        "");
}

TEST_F(RestoreApiTest, StreamCallsWithoutATokenSendNothing)
{
    palisor::testing::CapturedLog<Logger> log("DEFAULT");
    // If the capture were not working, the checks below that a text is absent would pass without
    // proving anything.
    ASSERT_TRUE(log.ready());
    // Building a client without a token is allowed, unlike one without an account; the token is
    // checked by each stream call.
    const RestoreApi tokenless(krtDestination(server.port(), ""), nullptr);
    // Each entry calls one stream method with arguments that are otherwise usable, so the token is
    // what gets refused.
    const std::vector<std::pair<const char*, std::function<void()>>> calls{
        {"keepAliveStream", [&] { tokenless.keepAliveStream(); }},
        {"open", [&] { tokenless.open("/vol/a.img"); }},
        {"getDataSize", [&] { tokenless.getDataSize(3, 0, 4096); }},
        {"getBlockLocations", [&] { tokenless.getBlockLocations(3, 0, 4096, 8); }},
        {"read", [&] { tokenless.read(3, 0, 4096); }},
        {"getProgress", [&] { tokenless.getProgress(3); }},
        {"close", [&] { tokenless.close(3); }},
        {"readBucketData", [&] { tokenless.readBucketData("maps", {}); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        expectError<orvik::exception::InvalidArgument>(call, "dedupToken empty");
    }
    // The token check comes before the network, so none of these calls may show up at the server.
    EXPECT_TRUE(server.calls().empty());
    // open logs before it checks, keepAliveStream after.
    EXPECT_TRUE(log.contains("RestoreApi::open account[agent-account] dedupToken[] path[/vol/a.img]"));
    EXPECT_TRUE(log.contains("RestoreApi::close fd[3]"));
    EXPECT_FALSE(log.contains("RestoreApi::keepAliveStream"));

    // The account is checked in the constructor, so no client exists without one.
    expectError<orvik::exception::InvalidArgument>([&] { RestoreApi(krtDestination(server.port(), "", ""), nullptr); },
                                                   "accountId empty");
}

TEST_F(RestoreApiTest, ProgressAnswersMustHoldExactlyTheAskedDescriptor)
{
    const RestoreApi api(krtDestination(server.port()), nullptr);
    // Builds a progress answer from descriptor and size pairs, repeats included, so that malformed
    // answers are as easy to script as good ones.
    const auto answer = [](std::vector<std::pair<uint32_t, uint64_t>> entries) {
        Restore::GetProgress::Response response;
        for (const auto& [fd, size] : entries) {
            auto* progress = response.add_progress();
            progress->set_fd(fd);
            progress->set_read_size(size);
        }
        return response;
    };
    struct Case {
        Restore::GetProgress::Response response;
        std::string error;
    };
    // Asking for descriptor 7 must give one entry for 7. None, two for the same descriptor, or one
    // for 8 are each errors, so a wrong size is not reported as progress.
    const Case cases[] = {
        {answer({}), "Invalid retJson size[0]"},
        {answer({{7, 10}, {7, 20}}), "Invalid retJson size[2]"},
        {answer({{8, 10}}), "return fd[8] not match [7]"},
    };
    for (const Case& c : cases) {
        server.script(streamMethod("GetProgress"), {Outcome::reply(c.response)});
        expectError<orvik::exception::Exception>([&] { api.getProgress(7); }, c.error);
    }
    server.script(streamMethod("GetProgress"), {Outcome::reply(answer({{7, 12288}}))});
    // The size belongs to the one matching entry and is returned as it stands.
    EXPECT_EQ(api.getProgress(7), 12288u);
    Restore::GetProgress::Request sent;
    ASSERT_TRUE(server.calls().back().parseRequest(sent));
    ASSERT_EQ(sent.fds_size(), 1);
    EXPECT_EQ(sent.fds(0), 7u);
    // The stream is named by the token in the metadata, while the request lists just the
    // descriptor.
    EXPECT_EQ(server.calls().back().metadataValue("token"), agent_test::StreamToken);
}

TEST_F(RestoreApiTest, BucketReadsSendTheSequenceInfoOnlyWhenThereIsOneAndLogNoSecretsOrMaps)
{
    palisor::testing::CapturedLog<Logger> log("DEFAULT");
    ASSERT_TRUE(log.ready());
    const RestoreApi api(krtDestination(server.port()), nullptr);
    Restore::ReadBucketData::Response data;
    // The length is needed because the data starts with a zero byte, at which a plain C string
    // would end: 1 + 6 + 1 = 8 bytes. The last byte is not valid UTF-8, so the test also shows
    // that blocks come back as raw bytes.
    data.set_blocks(std::string("\0stored\xff", 8));
    server.setStanding(streamMethod("ReadBucketData"), Outcome::reply(data));
    const std::string chunkMaps = "raw-chunk-map-bytes";

    struct Case {
        const char* name;
        orvik::BucketSeqInfo seqInfo;
        std::optional<uint32_t> streamId; // of the sent sequence info; none when not sent
    };
    // Sequence information parsed from JSON without a stream id still counts as present and is
    // sent with stream id 0.
    Json::Value withoutStream;
    withoutStream["avail_bucket_id"] = 5;
    withoutStream["seq_id"] = 9;
    // The three-argument constructor takes bucket id, stream id and sequence id in that order, as
    // the checks on 5, 2 and 9 show.
    const Case cases[] = {
        {"empty", orvik::BucketSeqInfo(), std::nullopt},
        {"without stream id", orvik::BucketSeqInfo(withoutStream), 0u},
        {"with stream id", orvik::BucketSeqInfo(5, 2, 9), 2u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(api.readBucketData(chunkMaps, c.seqInfo), data.blocks()) << c.name;
        Restore::ReadBucketData::Request sent;
        ASSERT_TRUE(server.calls().back().parseRequest(sent));
        EXPECT_EQ(sent.chunk_maps(), chunkMaps);
        // An empty sequence info must leave the field absent, not present with zeros, so the
        // server can tell it from real ids.
        ASSERT_EQ(sent.has_bucket_seq_info(), c.streamId.has_value()) << c.name;
        if (c.streamId) {
            EXPECT_EQ(sent.bucket_seq_info().avail_bucket_id(), 5u);
            EXPECT_EQ(sent.bucket_seq_info().stream_id(), *c.streamId);
            EXPECT_EQ(sent.bucket_seq_info().seq_id(), 9u);
        }
    }

    // The scripted failure comes before the standing success. If the client retried NOT_FOUND, it
    // would get that success and no exception would be thrown.
    server.script(streamMethod("ReadBucketData"), {Outcome::status(grpc::StatusCode::NOT_FOUND, "gone")});
    expectError<orvik::exception::server::GrpcNotFound>([&] { api.readBucketData(chunkMaps, {}); }, "");
    EXPECT_TRUE(log.contains("failed to RestoreApi::readBucketData, account[agent-account]"));
    // The failure line gives the size of the chunk maps in place of their content; the test string
    // has 19 characters.
    EXPECT_TRUE(log.contains("chunkMaps[19 bytes]"));
    EXPECT_FALSE(log.contains(chunkMaps));
    EXPECT_FALSE(log.contains(agent_test::StreamToken));
}

TEST_F(RestoreApiTest, TheRestoreChannelTakesAnEightMebibyteAnswerAndRefusesNine)
{
    // Without retries each read uses one scripted answer, so the refusal of the large one reaches
    // the caller directly.
    const RestoreApi api(krtDestination(server.port()), orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt));
    // A whole answer of exactly 8 MiB: field tag and a four-byte length before the data.
    Restore::ReadFile::Response fits;
    // The overhead is 5 bytes: one for the field tag and four for the length. A varint of four
    // bytes holds values from 2097152 to 268435455, and 8388603 lies in that range.
    fits.set_blocks(std::string(RestoreApi::MaxReceiveMessageBytes - 5, 'x'));
    // Confirms the arithmetic, so that the read below tests the exact limit and not a byte less.
    ASSERT_EQ(fits.ByteSizeLong(), 8u * 1024 * 1024);
    Restore::ReadFile::Response tooLarge;
    tooLarge.set_blocks(std::string(9 * 1024 * 1024, 'y'));
    server.script(streamMethod("ReadFile"), {Outcome::reply(fits), Outcome::reply(tooLarge)});

    // gRPC accepts 4 MiB by default, so this passes only if the channel raises its receive limit.
    EXPECT_EQ(api.read(3, 0, fits.blocks().size()), fits.blocks());
    // Too large an answer is refused on the receiving side and surfaces as RESOURCE_EXHAUSTED,
    // though the server replied normally.
    expectError<orvik::exception::server::GrpcResourceExhausted>([&] { api.read(3, 0, 9 * 1024 * 1024); }, "");
}

TEST_F(RestoreApiTest, PortalsRunUnderTheCallersSleepTimesWithAFreshHeader)
{
    RestoreApi api(krtDestination(server.port()), nullptr);
    // Changes the header that the client's later calls carry. The portal creation below must not
    // pick it up.
    api.setTargetInfo(orvik::TargetInfo{"volume", "disk-3"});
    // A null sleep function is refused before the first attempt, not at the moment a retry would
    // need it, so no portal can be created by a call that then fails.
    expectError<orvik::exception::Exception>(
        [&] { api.createPortal(std::nullopt, "/img", "ext4", 0, 0, {}, 0, 0, nullptr); },
        "GetSleepTimeFunc is nullptr");
    EXPECT_TRUE(server.calls().empty());

    Portal::CreatePortal::Response created;
    created.set_portal_id("portal-1");
    // One failure before the answer makes the client go through the caller's sleep function once.
    server.script(method("RestorePortal", "CreatePortal"), {unavailable(), Outcome::reply(created)});
    EXPECT_EQ(api.createPortal(std::nullopt, "/img", "ext4", 0, 0, {}, 0, 0, [](unsigned int) { return 42u; }),
              "portal-1");
    ASSERT_EQ(server.calls().size(), 2u);
    ASSERT_EQ(sleeps.requested().size(), 1u);
    // The target set on the client is absent here because portal creation builds its own header.
    EXPECT_FALSE(server.calls().back().metadataValue("x_target_type").has_value());
    Portal::CreatePortal::Request sent;
    ASSERT_TRUE(server.calls().back().parseRequest(sent));
    // Timeout and capacity are sent even when they are 0, while a connection id that was not given
    // stays absent.
    EXPECT_TRUE(sent.has_timeout() && sent.has_fixed_capacity());
    EXPECT_FALSE(sent.has_connection_id());
    EXPECT_EQ(sent.volume_ids_size(), 0);
    EXPECT_EQ(sent.keys_size(), 0);

    server.script(method("RestorePortal", "CreatePortal"), {Outcome::reply(created)});
    // The volume ids are out of order on purpose: the request must keep 3, 1, 2 and not sort them.
    api.createPortal(std::string("conn-1"), "/img", "xfs", 4096, 8192, {3, 1, 2}, 60, 100,
                     [](unsigned int) { return 1u; });
    ASSERT_TRUE(server.calls().back().parseRequest(sent));
    EXPECT_EQ(sent.connection_id(), "conn-1");
    EXPECT_EQ(std::vector<uint64_t>(sent.volume_ids().begin(), sent.volume_ids().end()),
              (std::vector<uint64_t>{3, 1, 2}));
    EXPECT_EQ(sent.timeout(), 60u);

    // Every other call sends the client's header.
    server.setStanding(method("RestorePortal", "DeletePortal"), Outcome::reply(Portal::DeletePortal::Response()));
    api.deletePortal(std::nullopt, "portal-1");
    // Deleting the portal uses the client's own header again, so the target set above reappears.
    EXPECT_EQ(server.calls().back().metadataValue("x_target_type"), "volume");
}

TEST_F(RestoreApiTest, JobAndProcessCallsReachTheirMethodsAndHandBackTheAnswersInOrder)
{
    const RestoreApi api(krtDestination(server.port()), nullptr);

    // Answers of a batch succeed or fail one by one. An error message in the second entry is
    // handed back as data and does not throw, so callers must look at each entry.
    Restore::BatchCreateRestoreVersionMetaTask::Response batchCreated;
    batchCreated.add_responses()->set_job_id(11);
    batchCreated.add_responses()->set_error_message("no such version");
    server.setStanding(streamMethod("BatchCreateRestoreVersionMetaTask"), Outcome::reply(batchCreated));
    // The versions are given in descending order so that any sorting in the client would show in
    // the request.
    const auto created = api.batchCreateRestoreVersionMetaTask("conn-1", {"v2", "v1"}, "/download/root");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].job_id(), 11u);
    EXPECT_EQ(created[1].error_message(), "no such version");
    Restore::BatchCreateRestoreVersionMetaTask::Request batchSent;
    ASSERT_TRUE(server.calls().back().parseRequest(batchSent));
    EXPECT_EQ(batchSent.version_uids(0), "v2");
    EXPECT_EQ(batchSent.download_root(), "/download/root");

    Restore::BatchGetRestoreVersionMetaProgress::Response progresses;
    // The Error status is also returned and not thrown, and it stands first to show that it does
    // not hide the entry after it.
    progresses.add_responses()->set_status(Restore::GetRestoreVersionMetaProgress::Error);
    progresses.add_responses()->set_status(Restore::GetRestoreVersionMetaProgress::Finished);
    server.setStanding(streamMethod("BatchGetRestoreVersionMetaProgress"), Outcome::reply(progresses));
    const auto statuses = api.batchGetRestoreVersionMetaProgress({4, 5});
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].status(), Restore::GetRestoreVersionMetaProgress::Error);
    EXPECT_EQ(statuses[1].status(), Restore::GetRestoreVersionMetaProgress::Finished);

    Restore::BatchGetVersionMetaPath::Response paths;
    paths.add_meta_paths("/meta/b");
    paths.add_meta_paths("/meta/a");
    server.setStanding(streamMethod("BatchGetVersionMetaPath"), Outcome::reply(paths));
    // The answers carry no version id, so position is the sole link between a path and the version
    // asked for. The order must be kept.
    EXPECT_EQ(api.batchGetVersionMetaPaths("conn-1", {"b", "a"}), (std::vector<std::string>{"/meta/b", "/meta/a"}));

    Restore::CheckStreamTokenValid::Response valid;
    valid.set_is_valid(true);
    server.setStanding(streamMethod("CheckStreamTokenValid"), Outcome::reply(valid));
    // The token to check goes into the request body and differs from the client's own stream
    // token, so the two cannot be mixed up unnoticed.
    EXPECT_TRUE(api.checkStreamTokenValid(std::nullopt, "other-token"));
    Restore::CheckStreamTokenValid::Request tokenSent;
    ASSERT_TRUE(server.calls().back().parseRequest(tokenSent));
    EXPECT_FALSE(tokenSent.has_connection_id());
    EXPECT_EQ(tokenSent.token(), "other-token");

    // Unlike an error inside a batch entry, a failed gRPC status becomes an exception of the
    // matching type.
    server.script(streamMethod("CheckLinkKey"),
                  {Outcome::status(grpc::StatusCode::PERMISSION_DENIED, "link key refused")});
    expectError<orvik::exception::server::GrpcPermissionDenied>([&] { api.checkLinkKey("conn-1"); }, "");

    // The instant-restore list travels in field 2.
    InstantRestore::PrepareInstantRestore::Response prepared;
    prepared.set_job_id(21);
    server.setStanding(method("RestoreInstantRestore", "PrepareInstantRestore"), Outcome::reply(prepared));
    EXPECT_EQ(api.prepareInstantRestore({{"/vol/a.img", "/virtual/a"}}), 21u);
    // 0x12 is the protobuf tag for field 2 with a length-delimited value: (2 << 3) | 2 = 18.
    // Checking the raw byte pins the field number, which parsing with the same generated class
    // would not reveal.
    EXPECT_EQ(server.calls().back().requestBytes.substr(0, 1), "\x12");
    InstantRestore::GetPrepareInstantRestoreProgress::Response percent;
    percent.set_status(InstantRestore::GetPrepareInstantRestoreProgress::Response::Finished);
    // 99.5 can be held exactly in a float, so the value loses nothing on its way through the
    // message.
    percent.set_percentage(99.5f);
    server.setStanding(method("RestoreInstantRestore", "GetPrepareInstantRestoreProgress"), Outcome::reply(percent));
    EXPECT_FLOAT_EQ(api.getPrepareInstantRestoreProgress(21), 99.5f);

    JobQueue::IsJobRunning::Response running;
    running.set_is_running(true);
    server.setStanding(method("RestoreJobQueue", "IsJobRunning"), Outcome::reply(running));
    EXPECT_TRUE(api.isJobRunning());
    server.setStanding(method("RestoreManagement", "StopConnectionRestoreProcess"),
                       Outcome::reply(Management::StopConnectionRestoreProcess::Response()));
    // The connection id here is the one to stop and travels in the request body.
    api.stopConnectionRestoreProcess("conn-7");
    Management::StopConnectionRestoreProcess::Request stopSent;
    ASSERT_TRUE(server.calls().back().parseRequest(stopSent));
    EXPECT_EQ(stopSent.connection_id(), "conn-7");

    // A service the server lacks fails the call.
    expectError<orvik::exception::server::GrpcUnimplemented>([&] { api.stopAllRestoreProcess(); }, "");
    // The server records the call even though it has no answer for it, so the path can still be
    // checked after the failure.
    EXPECT_EQ(server.calls().back().method, method("RestoreManagement", "StopAllRestoreProcess"));
}

TEST_F(RestoreApiTest, StreamLogLinesMaskTheTokenTheKeyAndTheSsoId)
{
    palisor::testing::CapturedLog<Logger> log("DEFAULT");
    ASSERT_TRUE(log.ready());
    server.setStanding(streamMethod("CreateStream"), Outcome::reply(createdStream()));
    server.setStanding(streamMethod("CloseStream"), Outcome::reply(Restore::CloseStream::Response()));
    // The secrets are distinctive strings placed in separate fields, so the search at the end can
    // tell which of them reached the log.
    const orvik::AuthCredential credential(agent_test::AgentCredential, "sso-id-secret", "private-key-secret", "", "",
                                           "", std::nullopt, {}, "", orvik::AuthCredential::CRED_TOKEN);
    // The destination is put together by hand because this test needs its own credential in it.
    orvik::AuthInfo::DestinationInfo info;
    info.type = orvik::AuthInfo::Krt;
    info.address = "127.0.0.1";
    info.grpcPort = std::to_string(server.port());
    const orvik::AuthInfo auth(agent_test::Account, agent_test::StreamToken, credential, info);

    // The one-byte uuid 0x01 appears in the log as 01. It is an identifier and not a secret, so it
    // may be written in the clear.
    RestoreApi::createRestoreStream(
        auth, std::nullopt, true, "\x01", std::nullopt, [] { return false; }, nullptr, std::nullopt, std::nullopt);
    // Deleting a stream maps to the CloseStream method. The request is empty, so the token in the
    // metadata alone says which stream is meant.
    RestoreApi::deleteRestoreStream(auth);
    EXPECT_EQ(server.calls().back().method, streamMethod("CloseStream"));
    EXPECT_EQ(server.calls().back().requestBytes, "");
    EXPECT_EQ(server.calls().back().metadataValue("token"), agent_test::StreamToken);

    // The expected lines come first: they prove that logging took place, so the absence of the
    // secrets below means something.
    EXPECT_TRUE(log.contains("isOwnSelfCache[1], localRepoUUID[01], using credential? [false]"));
    EXPECT_TRUE(log.contains("RestoreApi::deleteRestoreStream account[agent-account]"));
    // The search covers the log of both calls, creation and deletion, since each was given the
    // same authentication data.
    for (const char* secret : {agent_test::StreamToken, "sso-id-secret", "private-key-secret"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

} // namespace
