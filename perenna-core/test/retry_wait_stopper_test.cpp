#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "orvik/api_retry/retry_wait_stopper.h"
#include "orvik/exception/exception"
#include "support/thrown.h"

namespace {

using orvik::RetryStopper;
using orvik::RetryWaiter;
using namespace std::chrono_literals;

// Long enough that only a stop can end it within the test's patience.
constexpr unsigned int LongWaitMs = 600000;

bool waitsNormally(std::optional<uint64_t> groupId)
{
    RetryWaiter waiter(groupId);
    return !waiter.waitFor(1);
}

TEST(RetryStopper, CutsAWaitOfItsGroupShortFromAnotherThreadAndLeavesOtherGroupsWaiting)
{
    RetryWaiter group7(7);
    RetryWaiter group8(8);
    auto waiting7 = std::async(std::launch::async, [&] { return group7.waitFor(LongWaitMs); });
    auto waiting8 = std::async(std::launch::async, [&] { return group8.waitFor(LongWaitMs); });

    const auto start = std::chrono::steady_clock::now();
    std::optional<RetryStopper> stopper7(7);
    ASSERT_EQ(waiting7.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiting7.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(waiting8.wait_for(50ms), std::future_status::timeout);

    const RetryStopper stopper8(8);
    ASSERT_EQ(waiting8.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiting8.get());
    // A stopped waiter stays stopped after its stopper is gone.
    stopper7.reset();
    EXPECT_TRUE(group7.waitFor(LongWaitMs));
}

TEST(RetryStopper, GroupStaysStoppedUntilItsLastStopperEnds)
{
    std::optional<RetryStopper> first(7);
    std::optional<RetryStopper> second(7);
    EXPECT_FALSE(waitsNormally(7));
    first.reset();
    EXPECT_FALSE(waitsNormally(7)); // the second stopper still holds the group
    EXPECT_TRUE(waitsNormally(8));
    second.reset();
    EXPECT_TRUE(waitsNormally(7));
}

TEST(RetryStopper, WithoutGroupStopsEveryGroupIncludingTheDefault)
{
    {
        const RetryStopper all(std::nullopt);
        EXPECT_FALSE(waitsNormally(std::nullopt));
        EXPECT_FALSE(waitsNormally(3));
    }
    EXPECT_TRUE(waitsNormally(std::nullopt));
    EXPECT_TRUE(waitsNormally(3));
}

TEST(RetryWaitRegistry, ListsLiveGroupsAndRefusesTheReservedId)
{
    EXPECT_TRUE(RetryStopper::getGroupIds().empty());
    {
        const RetryWaiter defaultGroup(std::nullopt);
        const RetryWaiter group9(9);
        const RetryWaiter alsoGroup9(9);
        const RetryWaiter group2(2);
        EXPECT_EQ(RetryStopper::getGroupIds(), (std::vector<std::optional<uint64_t>>{2, 9, std::nullopt}));
        EXPECT_EQ(RetryStopper::getWaitCondition(9).size(), 2u);
    }
    EXPECT_TRUE(RetryStopper::getGroupIds().empty());
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([] { RetryStopper::getWaitCondition(9); }),
              "groupId not found: [9]");
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([] { RetryWaiter(RetryWaiter::DefaultGroupId); }),
              "UINT64_MAX is reserved for default value");
}

} // namespace
