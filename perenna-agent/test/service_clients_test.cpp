// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <string>

#include "backup_connection.pb.h"
#include "key.pb.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "stream.pb.h"
#include "support/agent_destination.h"
#include "support/grpc_keeping_child.h"
#include "task.pb.h"
#include "version.pb.h"
#include "zelmdedup-agent/grpc/connection_api.h"
#include "zelmdedup-agent/grpc/key_api.h"
#include "zelmdedup-agent/grpc/version_api.h"

namespace {

namespace Connection = DedupEngine::Grpc::Backup::Connection;
namespace Key = DedupEngine::Grpc::Backup::Key;
namespace Version = DedupEngine::Grpc::Backup::Version;
using agent_test::krtDestination;
using palisor::testing::Outcome;

// Builds the full gRPC method path that the loopback server keys its replies on:
// service("BackupKey", "GetPublicKey") gives
// "/DedupEngine.Grpc.BackupService.V1.BackupKey/GetPublicKey". The strings must match the path the
// client calls exactly, or the scripted reply does not meet the call.
std::string service(const std::string& name, const std::string& rpc)
{
    return "/DedupEngine.Grpc.BackupService.V1." + name + "/" + rpc;
}

// The lambdas construct a client and call no RPC on it, so the refusal has to come from the
// constructor itself. The third argument of krtDestination is the account id, left empty here.
TEST(ServiceClients, EveryClientRefusesADestinationWithoutAccount)
{
    const auto accountless = krtDestination(1, agent_test::StreamToken, "");
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [&] { DedupAgent::Grpc::VersionApi(accountless, nullptr); }, "accountId empty");
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [&] { DedupAgent::Grpc::BackupKeyApi(accountless, nullptr); }, "accountId empty");
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [&] { DedupAgent::Grpc::ConnectionApi(accountless, nullptr); }, "accountId empty");
}

// A plain function rather than a TEST body, because the test below hands it to
// inAChildThatKeepsGrpc as the code to run.
void versionListsComeBackUnchangedAndUnsetOptionalsStayAbsent()
{
    palisor::testing::LoopbackBackupServer server;
    Version::ListVersion::Response page;
    page.set_total_count(42);
    // The messages are named ListVersion but the RPC is ListVersion_V2, so the reply has to be
    // registered under the longer name.
    server.setStanding(service("BackupVersion", "ListVersion_V2"), Outcome::reply(page));
    server.setStanding(service("BackupVersion", "BatchDeleteVersion"),
                       Outcome::reply(Version::BatchDeleteVersion::Response()));
    const DedupAgent::Grpc::VersionApi versions(krtDestination(server.port()), nullptr);

    Version::ListVersion::Request request;
    request.set_connection_id("conn-1");
    const auto answer = versions.listVersion(request);
    EXPECT_EQ(answer.total_count(), 42u);
    EXPECT_EQ(answer.versions_size(), 0);
    Version::ListVersion::Request sent;
    // Has to be an ASSERT: a message that failed to parse could still be empty, and the check for
    // absent fields below would then pass without proving anything.
    ASSERT_TRUE(server.calls().back().parseRequest(sent));
    // An optional field that is set to 0 is still sent, so a client that filled in defaults would
    // show up here as has_limit or has_offset.
    EXPECT_FALSE(sent.has_limit() || sent.has_offset());

    Version::BatchDeleteVersion::Request batch;
    batch.set_version_type(Version::Backup);
    versions.batchDeleteVersion(batch);
    Version::BatchDeleteVersion::Request sentBatch;
    ASSERT_TRUE(server.calls().back().parseRequest(sentBatch));
    // Presence is checked instead of the value, since reading an absent field gives its default
    // and could hide that the type was not sent.
    EXPECT_TRUE(sentBatch.has_version_type());
    EXPECT_FALSE(sentBatch.has_connection_id());
}

TEST(ServiceClients, VersionListsComeBackUnchangedAndUnsetOptionalsStayAbsent)
{
    agent_test::inAChildThatKeepsGrpc(versionListsComeBackUnchangedAndUnsetOptionalsStayAbsent);
}

// A response with no fields is zero bytes on the wire. The client must turn it into 0 and "" and
// must not treat it as an error.
void keyAndConnectionAnswersWithoutFieldsReadAsZero()
{
    palisor::testing::LoopbackBackupServer server;
    Key::GetPublicKey::Response key;
    key.set_key_id(5);
    key.set_key("-----BEGIN PUBLIC KEY-----");
    // The two replies are used up in order: the first getPublicKey call gets key id 5, the second
    // gets the empty response.
    server.script(service("BackupKey", "GetPublicKey"),
                  {Outcome::reply(key), Outcome::reply(Key::GetPublicKey::Response())});
    DedupAgent::Grpc::BackupKeyApi keys(krtDestination(server.port()), nullptr);
    EXPECT_EQ(keys.getPublicKey().key_id(), 5u);
    const auto empty = keys.getPublicKey();
    EXPECT_EQ(empty.key_id(), 0u);
    EXPECT_EQ(empty.key(), "");

    Connection::Relink::Response relinked;
    relinked.set_job_id(17);
    server.setStanding(service("BackupConnection", "Relink"), Outcome::reply(relinked));
    server.setStanding(service("BackupConnection", "CleanUp"), Outcome::reply(Connection::CleanUp::Response()));
    server.setStanding(service("BackupConnection", "RemoveStorage"),
                       Outcome::reply(Connection::RemoveStorage::Response()));
    const DedupAgent::Grpc::ConnectionApi connections(krtDestination(server.port()), nullptr);
    // relinkConnection unwraps the job id from the response, 17 here. The empty CleanUp response
    // goes the same way and gives 0.
    EXPECT_EQ(connections.relinkConnection("conn-1"), 17u);
    EXPECT_EQ(connections.cleanupConnection(), 0u);
    // cleanupConnection takes no argument, and its request must have no field set, which
    // serializes to an empty string.
    EXPECT_EQ(server.calls().back().requestBytes, "");
    // There is no result to check, so the method of the last recorded call is what proves that the
    // request went out, even with an empty argument.
    connections.removeStorage("");
    EXPECT_EQ(server.calls().back().method, service("BackupConnection", "RemoveStorage"));
}

TEST(ServiceClients, KeyAndConnectionAnswersWithoutFieldsReadAsZero)
{
    agent_test::inAChildThatKeepsGrpc(keyAndConnectionAnswersWithoutFieldsReadAsZero);
}

// Pins the encoded bytes, because a change of field number or of type, such as sint32 to int32,
// would still compile but no longer be understood by the other side.
TEST(WirePresence, OptionalFieldsTravelWhenSetAndStatusesUseZigZag)
{
    namespace Task = DedupEngine::Grpc::Backup::Task;
    struct Case {
        const char* name;
        std::string encoded;
        std::string expected;
    };
    Task::FileInfo notExisting;
    notExisting.set_status(-1);
    Task::FileInfo complete;
    complete.set_status(2);
    Task::DeleteFile::Request noDelay;
    // For an optional field, calling the setter is what counts: the value 0 is written although it
    // equals the default.
    noDelay.set_delay_delete_second(0);
    Task::CreateTask::Request emptySource;
    emptySource.set_source_backup_server("");
    Task::GetCompactSyncList::Request plain;
    Task::StatRefFile::Response refMissing;
    refMissing.set_status(-1);
    DedupEngine::Grpc::Backup::Stream::ChunkMap zeroMap;
    zeroMap.set_is_zero(false);
    // Each non-empty expectation starts with a tag byte, field number * 8 + wire type: 0x48 is
    // field 9 as a varint, 0x42 is field 8 as length-delimited. Zig-zag maps -1 to 1 and 2 to 4,
    // so small negative numbers stay one byte long. The explicit length 2 keeps the \x00 bytes, at
    // which a plain C string would end.
    const Case cases[] = {
        {"status -1 is zig-zag 1", notExisting.SerializeAsString(), std::string("\x48\x01", 2)},
        {"status 2 is zig-zag 4", complete.SerializeAsString(), std::string("\x48\x04", 2)},
        {"ref status -1", refMissing.SerializeAsString(), std::string("\x10\x01", 2)},
        {"optional delay 0 is sent", noDelay.SerializeAsString(), std::string("\x10\x00", 2)},
        {"optional empty source is sent", emptySource.SerializeAsString(), std::string("\x42\x00", 2)},
        {"optional false is sent", zeroMap.SerializeAsString(), std::string("\x08\x00", 2)},
        {"nothing set, nothing sent", plain.SerializeAsString(), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.encoded, c.expected) << c.name;
    }

    // Negative enum values survive decoding.
    DedupEngine::Grpc::Backup::Task::BatchGetFileMapStatuses::Result result;
    // A plain enum is not zig-zag encoded: -1 is sign-extended to 64 bits and takes ten varint
    // bytes, nine 0xff and a final 0x01. With the tag 0x10 for field 2 that makes the 11 bytes
    // given.
    ASSERT_TRUE(result.ParseFromString(std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)));
    EXPECT_EQ(result.status(), DedupEngine::Grpc::FileMap::NotExist);
}

} // namespace
