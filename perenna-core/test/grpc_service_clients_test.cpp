// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "file.pb.h"
#include "grpc/file_api.h"
#include "grpc/file_api_wrapper.h"
#include "grpc/health_api.h"
#include "health.pb.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/grpc/channel.h"
#include "orvik/utility"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/sleep_recorder.h"
#include "service_version_checker/check_strategies.h"
#include "service_version_checker/service_version_checker.h"
#include "support/backup_methods.h"
#include "support/grpc_destination.h"
#include "support/thrown.h"

namespace {

namespace File = DedupEngine::Grpc::Backup::File;
namespace Health = DedupEngine::Grpc::Backup::Health;
using core_test::CheckConnectionMethod;
using core_test::GreetingMethod;
using orvik::AuthInfo;
using palisor::testing::Outcome;

class ServiceClientTest : public ::testing::Test {
protected:
    palisor::testing::LoopbackBackupServer server;
    AuthInfo auth = core_test::destination(AuthInfo::Krt, "127.0.0.1", server.port());
};

Outcome greetingWith(const std::optional<std::string>& serviceVersion)
{
    Health::Greeting::Response response;
    response.set_catalog_major_version("3");
    response.set_catalog_minor_version("1");
    if (serviceVersion) {
        response.set_service_version(*serviceVersion);
    }
    return Outcome::reply(response);
}

TEST_F(ServiceClientTest, HealthCheckConnectionAnswersAtOnceOrAfterThreeRetries)
{
    server.script(CheckConnectionMethod, {Outcome::reply(Health::CheckConnection::Response())});
    DedupEngine::Grpc::HealthApi health(auth);
    EXPECT_NO_THROW(health.checkConnection());
    ASSERT_EQ(server.calls().size(), 1u);
    EXPECT_EQ(server.calls()[0].metadataValue("perennial_retry_count"), "0");

    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    server.setStanding(CheckConnectionMethod, Outcome::status(grpc::StatusCode::UNAVAILABLE, "down"));
    EXPECT_THROW(health.checkConnection(), orvik::exception::server::GrpcUnavailable);
    EXPECT_EQ(server.calls().size(), 5u);
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{1000000, 2000000, 3000000}));
}

TEST_F(ServiceClientTest, HealthGreetingKeepsAnAbsentServiceVersionAbsent)
{
    server.script(GreetingMethod, {greetingWith(std::nullopt), greetingWith("")});
    DedupEngine::Grpc::HealthApi health(auth);
    const auto absent = health.greeting();
    EXPECT_EQ(absent.catalog_major_version(), "3");
    EXPECT_FALSE(absent.has_service_version());
    EXPECT_TRUE(health.greeting().has_service_version());

    // No script left: the server has no such method, and that is not retried.
    EXPECT_THROW(health.greeting(), orvik::exception::server::GrpcUnimplemented);
    EXPECT_EQ(server.calls().size(), 3u);
}

TEST_F(ServiceClientTest, ClientsRefuseADestinationWithoutAccount)
{
    auto info = auth.getDestinationInfo();
    const AuthInfo anonymous("", "", auth.getAuthCredential(), info);
    EXPECT_EQ(
        core_test::reasonOf<orvik::exception::InvalidArgument>([&] { DedupEngine::Grpc::HealthApi health(anonymous); }),
        "accountId empty");
    EXPECT_THROW(DedupAgent::Grpc::FileApi(anonymous, nullptr), orvik::exception::InvalidArgument);
}

TEST_F(ServiceClientTest, FileStatSendsTheConnectionIdOnlyWhenThereIsOne)
{
    File::StatFile::Response reply;
    reply.set_status(4);
    reply.set_file_size(12);
    server.setStanding(core_test::StatFileMethod, Outcome::reply(reply));
    DedupAgent::Grpc::FileApi files(auth, nullptr);

    for (const std::optional<std::string>& connectionId :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        EXPECT_EQ(files.getFileStatusAndSize("bucket/1", connectionId),
                  std::make_pair(orvik::FileStatus::Corrupted, uint64_t{12}));
        File::StatFile::Request request;
        ASSERT_TRUE(server.calls().back().parseRequest(request));
        EXPECT_EQ(request.file_path(), "bucket/1");
        EXPECT_FALSE(request.has_connection_id());
    }
    files.getFileStatusAndSize("bucket/1", std::string("conn-9"));
    File::StatFile::Request request;
    ASSERT_TRUE(server.calls().back().parseRequest(request));
    EXPECT_EQ(request.connection_id(), "conn-9");
}

TEST_F(ServiceClientTest, FileFragmentationReturnsTheBlocksInOrder)
{
    File::GetFragmentation::Response reply;
    for (const uint64_t offset : {8192u, 0u}) {
        auto* block = reply.add_blocks();
        block->set_offset(offset);
        block->set_length(4096);
        block->set_ratio(0.25f);
    }
    server.script(core_test::GetFragmentationMethod,
                  {Outcome::reply(File::GetFragmentation::Response()), Outcome::reply(reply)});
    DedupAgent::Grpc::FileApi files(auth, nullptr);
    EXPECT_EQ(files.getFragmentation("comp/7").blocks_size(), 0);
    const auto blocks = files.getFragmentation("comp/7");
    ASSERT_EQ(blocks.blocks_size(), 2);
    EXPECT_EQ(blocks.blocks(0).offset(), 8192u);
    EXPECT_FLOAT_EQ(blocks.blocks(1).ratio(), 0.25f);
    File::GetFragmentation::Request request;
    ASSERT_TRUE(server.calls().back().parseRequest(request));
    EXPECT_EQ(request.file_path(), "comp/7");
}

TEST_F(ServiceClientTest, FileWrapperForwardsFindMissingFileMetaIdAndItsStatus)
{
    File::FindMissingFileMetaId::Response reply;
    reply.add_file_id_list(9);
    server.script(core_test::FindMissingFileMetaIdMethod,
                  {Outcome::reply(reply), Outcome::status(grpc::StatusCode::NOT_FOUND, "no such connection")});
    DedupAgent::Grpc::FileApiWrapper wrapper(orvik::Grpc::createChannel(AuthInfo::PrepareBackupApiAuth(auth)));
    File::FindMissingFileMetaId::Request request;
    request.set_connection_id("conn-3");
    for (const uint64_t id : {7u, 9u, 12u}) {
        request.add_file_id_list(id);
    }

    File::FindMissingFileMetaId::Response response;
    grpc::ClientContext context;
    const grpc::Status status = wrapper.FindMissingFileMetaId(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(std::vector<uint64_t>(response.file_id_list().begin(), response.file_id_list().end()),
              std::vector<uint64_t>{9});
    ASSERT_EQ(server.calls().size(), 1u);
    EXPECT_EQ(server.calls()[0].method, core_test::FindMissingFileMetaIdMethod);
    File::FindMissingFileMetaId::Request sent;
    ASSERT_TRUE(server.calls()[0].parseRequest(sent));
    EXPECT_EQ(sent.connection_id(), "conn-3");
    EXPECT_EQ(sent.file_id_list_size(), 3);

    grpc::ClientContext again;
    const grpc::Status refused = wrapper.FindMissingFileMetaId(&again, request, &response);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(refused.error_message(), "no such connection");
}

TEST(ServiceVersionChecker, StrategiesByFormAndBuildThreshold)
{
    struct Case {
        std::optional<std::string> version;
        bool supported;
    };
    const Case cases[] = {
        {"dedupengine_1.2.3_1634", true},
        {"dedupengine_1.2.3_1633", false},
        {"dedupengine_10.20.30_01700", true},
        {"duvevizeri_4.0.1_1258", true},
        {"duvevizeri_4.0.1_1257", false},
        {"dedupengine_1.2.3_1634 ", false},
        {"xdedupengine_1.2.3_1634", false},
        {"dedupengine_1.2_1634", false},
        {"duvevizeri_4.0.1_1258_hotfix", false},
        {"", false},
        {std::nullopt, false},
        // Beyond 32 bits only the low 32 bits count: 2^32 + 5 is build 5.
        {"dedupengine_1.2.3_4294967301", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvik::ServiceVersionChecker(c.version).supportSaasDuplicateCopy(), c.supported)
            << c.version.value_or("<none>");
    }
    EXPECT_THROW(orvik::ServiceVersionChecker(std::string("dedupengine_1.2.3_99999999999999999999")),
                 std::out_of_range);
    EXPECT_EQ(
        core_test::reasonOf<orvik::exception::Exception>([] { orvik::CheckStrategyKRN("duvevizeri_4.0.1_1258"); }),
        "Service version[duvevizeri_4.0.1_1258] format is invalid for CheckStrategyKRN");
    EXPECT_EQ(orvik::CheckStrategyKRJ("duvevizeri_4.0.1_01258").getBuildVersion(), 1258u);
}

TEST_F(ServiceClientTest, VersionCheckerAsksTheServersGreeting)
{
    server.script(GreetingMethod, {greetingWith("dedupengine_1.2.3_1634"), greetingWith(std::nullopt)});
    EXPECT_TRUE(orvik::ServiceVersionChecker(auth).supportSaasDuplicateCopy());
    EXPECT_FALSE(orvik::ServiceVersionChecker(auth).supportSaasDuplicateCopy());
    // A server without the call supports nothing and raises nothing.
    EXPECT_FALSE(orvik::ServiceVersionChecker(auth).supportSaasDuplicateCopy());

    server.setStanding(GreetingMethod, Outcome::status(grpc::StatusCode::PERMISSION_DENIED, "who are you"));
    EXPECT_THROW(orvik::ServiceVersionChecker{auth}, orvik::exception::server::GrpcPermissionDenied);
}

} // namespace
