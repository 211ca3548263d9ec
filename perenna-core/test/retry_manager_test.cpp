#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "api_retry/retry_manager.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/utility"
#include "palisor/testing/sleep_recorder.h"
#include "support/thrown.h"

namespace {

namespace ex = orvik::exception;
namespace server = orvik::exception::server;
using orvik::RetryManager;
using orvik::RetryPolicy;

// Fails with `e` through the manager as a call would; true when the manager let it retry.
template <typename E> bool failOnce(RetryManager& manager, const E& e)
{
    try {
        throw e;
    } catch (const ex::Exception& caught) {
        try {
            manager.exec(caught);
            return true;
        } catch (const E&) {
            return false;
        }
    }
}

TEST(RetryManager, RetriesUntilTheAllowanceIsSpentWithTheBackOffOfEachRetry)
{
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    RetryManager manager(
        RetryPolicy::GetGrpcDefaultRetryPolicy(orvik::AuthInfo::Krt, orvik::exponential_retry_seconds, {}));
    int retries = 0;
    while (failOnce(manager, server::GrpcUnavailable("down"))) {
        ++retries;
    }
    EXPECT_EQ(retries, 15);
    const auto waits = sleeps.requested();
    ASSERT_EQ(waits.size(), 15u);
    EXPECT_EQ(waits.front(), 1000000u);
    EXPECT_EQ(waits.back(), 257000000u);
    EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), uint64_t{0}), 1806000000u);
}

TEST(RetryManager, CountsEachExactClassApart)
{
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    RetryManager manager(RetryPolicy::GetGrpcFixedTimesRetryPolicy(2, orvik::exponential_retry_seconds, {}));
    // PodShutdown is a GrpcUnavailable for the policy but has its own count.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(failOnce(manager, server::GrpcUnavailable("a")));
        EXPECT_TRUE(failOnce(manager, server::PodShutdown("b")));
    }
    EXPECT_EQ(manager.getExceptionRetryTimes(server::GrpcUnavailable("a")), 2u);
    EXPECT_EQ(manager.getExceptionRetryTimes(server::PodShutdown("b")), 2u);
    EXPECT_FALSE(failOnce(manager, server::GrpcUnavailable("a")));
    EXPECT_FALSE(failOnce(manager, server::PodShutdown("b")));
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{1000000, 1000000, 2000000, 2000000}));
}

TEST(RetryManager, NoAllowanceRethrowsWithoutWaitingAndMisuseIsRefused)
{
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    RetryManager manager(RetryPolicy::GetGrpcNoRetryPolicy({}));
    EXPECT_FALSE(failOnce(manager, server::GrpcUnavailable("down")));
    EXPECT_TRUE(sleeps.requested().empty());

    EXPECT_EQ(core_test::reasonOf<ex::Exception>([&] { manager.exec(server::GrpcUnavailable("no catch")); }),
              "Retry times exceed max retry but no current exception");
    EXPECT_EQ(core_test::reasonOf<ex::Exception>([] { RetryManager(nullptr); }), "RetryPolicy is nullptr");
}

TEST(RetryManager, AStoppedGroupCancelsTheBackOff)
{
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    const orvik::RetryStopper stopper(42);
    RetryManager manager(RetryPolicy::GetGrpcFixedTimesRetryPolicy(3, orvik::exponential_retry_seconds, 42));
    EXPECT_EQ(core_test::reasonOf<ex::Cancel>([&] { failOnce(manager, server::GrpcUnavailable("down")); }),
              "Retry wait is canceled");
    EXPECT_EQ(manager.getExceptionRetryTimes(server::GrpcUnavailable("down")), 0u);
    EXPECT_TRUE(sleeps.requested().empty());
}

} // namespace
