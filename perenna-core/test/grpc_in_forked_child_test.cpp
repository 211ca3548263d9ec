// Starts threads: the loopback server's, and gRPC's own.
#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "backup_service.grpc.pb.h"
#include "health.pb.h"
#include "orvik/grpc/channel.h"
#include "palisor/testing/command.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/grpc_library.h"
#include "palisor/testing/loopback_backup_server.h"
#include "support/backup_methods.h"
#include "support/grpc_destination.h"

namespace {

namespace Health = DedupEngine::Grpc::Backup::Health;
using namespace std::chrono_literals;
using palisor::testing::LoopbackBackupServer;
using palisor::testing::Outcome;

// One CheckConnection on a channel of its own to `port`; whether it was answered.
bool checkConnection(int port)
{
    const auto stub = DedupEngine::Grpc::BackupService::V1::BackupHealth::NewStub(
        orvik::Grpc::createChannel(core_test::destination(orvik::AuthInfo::Krt, "127.0.0.1", port)));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    Health::CheckConnection::Response response;
    return stub->CheckConnection(&context, Health::CheckConnection::Request(), &response).ok();
}

// A loopback server started, asked once and stopped, on a thread that is given 30 s: a gRPC that a forked child
// cannot start never answers, or never stops its server. False when it did not answer in time.
bool serverAnswersAndStops()
{
    auto answered = std::make_shared<std::promise<bool>>();
    std::future<bool> result = answered->get_future();
    std::thread([answered] {
        bool ok = false;
        {
            LoopbackBackupServer server;
            server.setStanding(core_test::CheckConnectionMethod, Outcome::reply(Health::CheckConnection::Response()));
            ok = checkConnection(server.port()) && server.calls().size() == 1;
        }
        answered->set_value(ok);
    }).detach();
    return result.wait_for(30s) == std::future_status::ready && result.get();
}

TEST(ForkedChildTest, AChildStartsGrpcAfterTheTestProcessRanIt)
{
    ASSERT_TRUE(serverAnswersAndStops());
    ASSERT_FALSE(palisor::testing::grpcStaysInitialised(30s)) << "the test process's gRPC ended";
    palisor::testing::runInForkedChild([] {}, [] { EXPECT_TRUE(serverAnswersAndStops()); });
}

// The tests below are run by GrpcLibraryCheck.EachTestLeavesGrpcAsItFoundIt, as a program of their own, in this order.

// A call to a stopped server: the refused connection's back-off keeps the library for a second after the test.
TEST(GrpcLibraryCheck, DISABLED_1_LeavesTheLibraryEnding)
{
    int port = 0;
    {
        const LoopbackBackupServer gone;
        port = gone.port();
    }
    EXPECT_FALSE(checkConnection(port));
}

TEST(GrpcLibraryCheck, DISABLED_2_ForksAChildThatStartsGrpc)
{
    palisor::testing::runInForkedChild([] {}, [] { EXPECT_TRUE(serverAnswersAndStops()); });
}

// As the agent's clients that initialise the library for the process's life do.
TEST(GrpcLibraryCheck, DISABLED_3_KeepsTheLibraryInitialised)
{
    grpc_init();
}

TEST(GrpcLibraryCheck, DISABLED_4_FindsTheLibraryKept)
{
    palisor::testing::runInForkedChild([] {}, [] { SUCCEED(); });
}

// A library that ends on its own thread after a test is waited for, so the next test's child starts gRPC; a test
// after which it stays initialised fails, and only that test.
TEST(GrpcLibraryCheck, EachTestLeavesGrpcAsItFoundIt)
{
    const palisor::testing::CommandOutput run = palisor::testing::runOwnTestsAlone("GrpcLibraryCheck.DISABLED_*");
    const std::string output = run.out + run.err;
    EXPECT_NE(run.status, 0) << output;
    for (const char* line :
         {"[       OK ] GrpcLibraryCheck.DISABLED_1_LeavesTheLibraryEnding",
          "[       OK ] GrpcLibraryCheck.DISABLED_2_ForksAChildThatStartsGrpc",
          "[  FAILED  ] GrpcLibraryCheck.DISABLED_3_KeepsTheLibraryInitialised",
          "[       OK ] GrpcLibraryCheck.DISABLED_4_FindsTheLibraryKept", "gRPC stays initialised after this test"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
}

} // namespace
