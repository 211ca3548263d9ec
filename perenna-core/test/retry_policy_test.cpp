#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/grpc/util.h"
#include "orvik/utility"
#include "support/thrown.h"

namespace {

namespace ex = orvik::exception;
namespace server = orvik::exception::server;
using orvik::AuthInfo;
using orvik::RetryPolicy;

template <typename T> std::function<std::unique_ptr<ex::Exception>()> make()
{
    return [] { return std::make_unique<T>("failure"); };
}

TEST(GrpcDefaultRetryPolicy, AllowancePerClassAndDestinationKind)
{
    struct Case {
        std::string name;
        std::function<std::unique_ptr<ex::Exception>()> make;
        uint64_t krt, peerKrt, other;
    };
    const Case cases[] = {
        {"GrpcDataLoss", make<server::GrpcDataLoss>(), 2300, 15, 15},
        {"ReAuthenticationNeeded", make<server::ReAuthenticationNeeded>(), 0, 3, 0},
        {"GrpcResourceExhausted", make<server::GrpcResourceExhausted>(), 15, 15, 15},
        {"TooManyRequest", make<server::TooManyRequest>(), 15, 15, 15},
        {"GrpcUnavailable", make<server::GrpcUnavailable>(), 15, 15, 15},
        {"PodShutdown", make<server::PodShutdown>(), 15, 15, 15},
        {"GrpcDeadlineExceeded", make<server::GrpcDeadlineExceeded>(), 15, 15, 15},
        {"GrpcNotFound", make<server::GrpcNotFound>(), 0, 0, 0},
        {"Cancel", make<ex::Cancel>(), 0, 0, 0},
    };
    const auto krt = RetryPolicy::GetGrpcDefaultRetryPolicy(AuthInfo::Krt, orvik::exponential_retry_seconds, {});
    const auto peer = RetryPolicy::GetGrpcDefaultRetryPolicy(AuthInfo::PeerKrt, orvik::exponential_retry_seconds, {});
    const auto local = RetryPolicy::GetGrpcDefaultRetryPolicy(AuthInfo::Local, orvik::exponential_retry_seconds, {});
    for (const Case& c : cases) {
        const auto e = c.make();
        EXPECT_EQ(krt->getExceptionMaxRetry(*e), c.krt) << c.name;
        EXPECT_EQ(peer->getExceptionMaxRetry(*e), c.peerKrt) << c.name;
        EXPECT_EQ(local->getExceptionMaxRetry(*e), c.other) << c.name;
    }
}

TEST(GrpcFixedTimesRetryPolicy, OnlyTheFourRetryableClasses)
{
    const auto noRetry = RetryPolicy::GetGrpcNoRetryPolicy(7);
    const auto relay = RetryPolicy::GetGrpcRelayRetryPolicy();
    const auto five = RetryPolicy::GetGrpcFixedTimesRetryPolicy(5, orvik::Grpc::getSleepTime, std::nullopt);

    EXPECT_EQ(noRetry->getExceptionMaxRetry(server::GrpcUnavailable("x")), 0u);
    EXPECT_EQ(noRetry->getGroupId(), std::optional<uint64_t>(7));
    EXPECT_EQ(relay->getExceptionMaxRetry(server::DatabaseWriteConflict("x")), 1u);
    EXPECT_EQ(relay->getSleepTime(0), 1u);
    EXPECT_EQ(relay->getGroupId(), std::nullopt);
    EXPECT_EQ(five->getExceptionMaxRetry(server::GrpcDataLoss("x")), 5u);
    EXPECT_EQ(five->getExceptionMaxRetry(server::ReAuthenticationNeeded("x")), 0u);
    EXPECT_EQ(five->getExceptionMaxRetry(ex::Timeout("x")), 0u);
}

TEST(TransferRetryPolicy, JudgesLocalErrorsByTheirServerForm)
{
    const auto policy = RetryPolicy::GetTransferRetryPolicy(orvik::exponential_retry_seconds);
    EXPECT_EQ(policy->getExceptionMaxRetry(ex::ServerInternalError("x")), 6u);
    EXPECT_EQ(policy->getExceptionMaxRetry(server::GrpcUnavailable("x")), 6u);
    EXPECT_EQ(policy->getExceptionMaxRetry(server::GrpcNotFound("x")), 0u);
    EXPECT_EQ(policy->getExceptionMaxRetry(ex::ServiceUnavailable("x")), 6u); // mapped to GrpcUnavailable
    EXPECT_EQ(policy->getExceptionMaxRetry(ex::FileNotExist("x")), 0u);       // mapped to NotFound
}

TEST(RetryPolicySleepTimes, FactoriesRefuseAnEmptyFunctionAndTheFunctionsGiveTheirTables)
{
    EXPECT_EQ(core_test::reasonOf<ex::Exception>(
                  [] { RetryPolicy::GetGrpcFixedTimesRetryPolicy(1, orvik::GetSleepTimeFunc(), std::nullopt); }),
              "GetSleepTimeFunc is nullptr");
    EXPECT_THROW(RetryPolicy::GetTransferRetryPolicy(nullptr), ex::Exception);

    const unsigned grpcSleeps[] = {20, 20, 600, 600};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(orvik::Grpc::getSleepTime(i), grpcSleeps[i]);
    }
    unsigned total = 0;
    for (unsigned i = 0; i < 15; ++i) {
        total += orvik::exponential_retry_seconds(i);
    }
    EXPECT_EQ(total, 1806u);
    EXPECT_EQ(orvik::exponential_retry_seconds(100), 257u);
}

} // namespace
