// Starts threads: the loopback server's.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup_service.grpc.pb.h"
#include "grpc/interceptor.h"
#include "health.pb.h"
#include "orvik/data_channel/data_channel_agent.h"
#include "orvik/exception/exception"
#include "orvik/grpc/channel.h"
#include "orvik/transfer_agent/rate_limiter.h"
#include "orvik/utility"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/backup_methods.h"
#include "support/captured_core_log.h"
#include "support/data_channel_log.h"
#include "support/grpc_destination.h"

namespace {

namespace Health = DedupEngine::Grpc::Backup::Health;
using DedupEngine::Server::Grpc::InterceptorInterface;
using grpc::experimental::InterceptorBatchMethods;

// Fails in three hooks of the send side, each with another kind of failure, and counts what ran.
class FailingInterceptor : public InterceptorInterface {
public:
    explicit FailingInterceptor(std::vector<std::string>& seen) : _seen(seen) {}

    void preSendInitialMetadataHook(InterceptorBatchMethods*) override
    {
        _seen.push_back("metadata");
        throw orvik::exception::InvalidArgument("no metadata today");
    }
    void preSendMessageHook(InterceptorBatchMethods*) override
    {
        _seen.push_back("message");
        throw std::runtime_error("no message today");
    }
    void preSendCloseHook(InterceptorBatchMethods*) override
    {
        _seen.push_back("close");
        throw 7;
    }
    void postRecvStatusHook(InterceptorBatchMethods*) override { _seen.push_back("status"); }

private:
    std::vector<std::string>& _seen;
};

class FailingInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
public:
    explicit FailingInterceptorFactory(std::vector<std::string>& seen) : _seen(seen) {}
    grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override
    {
        return new FailingInterceptor(_seen);
    }

private:
    std::vector<std::string>& _seen;
};

class ClientInterceptorTest : public core_test::CoreLogTest {
protected:
    palisor::testing::LoopbackBackupServer server;
    orvik::AuthInfo auth = core_test::destination(orvik::AuthInfo::Krt, "127.0.0.1", server.port());
};

TEST_F(ClientInterceptorTest, FailingHooksAreLoggedAndTheCallStillSucceeds)
{
    server.setStanding(core_test::CheckConnectionMethod,
                       palisor::testing::Outcome::reply(Health::CheckConnection::Response()));
    std::vector<std::string> seen;
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> factories;
    factories.push_back(std::make_unique<FailingInterceptorFactory>(seen));
    const auto stub = DedupEngine::Grpc::BackupService::V1::BackupHealth::NewStub(
        orvik::Grpc::createChannel(server.address(), auth, std::move(factories)));

    grpc::ClientContext context;
    Health::CheckConnection::Response response;
    EXPECT_TRUE(stub->CheckConnection(&context, Health::CheckConnection::Request(), &response).ok());
    // The first three share one batch: each failure leaves the later hooks of the batch running.
    EXPECT_EQ(seen, (std::vector<std::string>{"metadata", "message", "close", "status"}));
    EXPECT_TRUE(_log.contains("PRE_SEND_INITIAL_METADATA::preSendInitialMetadataHook get "
                              "orvik::exception::InvalidArgument [no metadata today]"))
        << _log.text();
    EXPECT_TRUE(_log.contains("PRE_SEND_MESSAGE::preSendMessageHook get std::exception [no message today]"));
    EXPECT_TRUE(
        _log.contains("PRE_SEND_CLOSE::preSendCloseHook get Error: unknown failure, grpc server return UNKNOWN"));
}

TEST_F(ClientInterceptorTest, AnUnlimitedLimiterNeverMakesTheSenderSleep)
{
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    const auto limiter = std::make_shared<orvik::RateLimiter>(orvik::RateLimiter::UNLIMIT_RATE, 0.25);
    orvik::DataChannelAgent agent(auth, limiter, nullptr, std::nullopt);
    const std::string bytes = core_test::patterned(3 * core_test::MiB);
    agent.atomicWriteFile("bucket/free", orvik::Grpc::DataChannel::Bucket, bytes.data(), bytes.size());
    EXPECT_EQ(server.dataChannel().file("bucket/free"), bytes);
    EXPECT_TRUE(sleeps.requested().empty());
}

} // namespace
