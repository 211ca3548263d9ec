// The state every repository stream carries: the four strings of its task and the two callbacks a backup installs.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "support/state_only_stream.h"

namespace {

using service_test::StateOnlyStream;

TEST(StreamBase, KeepsTheFourStringsInTheirRolesAndStartsWithoutCallbacksOrPaths)
{
    StateOnlyStream stream("account-7", "stream-token", "private-key", "device-token");
    EXPECT_EQ(stream.strings(),
              (std::vector<std::string>{"account-7", "stream-token", "private-key", "device-token", "", ""}));
    EXPECT_FALSE(stream.stopRequested());
    EXPECT_FALSE(stream.hasProgressCallback());
    stream.reportProgress(1, 2); // nothing installed: nothing to call
}

TEST(StreamBase, ASecondCallbackReplacesTheFirst)
{
    StateOnlyStream stream("a", "t", "k", "d");
    std::vector<std::pair<int, std::pair<uint64_t, uint64_t>>> reports;
    stream.setProgressCallback([&](uint64_t total, uint64_t changed) { reports.push_back({1, {total, changed}}); });
    stream.setProgressCallback([&](uint64_t total, uint64_t changed) { reports.push_back({2, {total, changed}}); });
    stream.reportProgress(4096, 512);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (std::pair<int, std::pair<uint64_t, uint64_t>>{2, {4096, 512}}));

    stream.setStopCondition([] { return false; });
    EXPECT_FALSE(stream.stopRequested());
    stream.setStopCondition([] { return true; });
    EXPECT_TRUE(stream.stopRequested());
}

} // namespace
