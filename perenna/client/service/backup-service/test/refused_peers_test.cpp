#include "refused_peers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"

namespace {

// The texts of the lines the refusals wrote.
std::vector<std::string> refusalLines(const palisor::testing::CapturedLog<Logger>& log)
{
    std::vector<std::string> texts;
    for (const std::string& line : log.lines()) {
        const size_t source = line.find("refused_peers.cpp:");
        if (source != std::string::npos) {
            texts.push_back(line.substr(line.find(' ', source) + 1));
        }
    }
    return texts;
}

// Per user id the first refusal of each second is written, the rest of the second as one count once it ended.
TEST(RefusedPeers, WritesTheFirstRefusalOfEachSecondPerUserAndThenACount)
{
    palisor::testing::CapturedLog<Logger> log;
    ASSERT_TRUE(log.ready());
    int64_t now = 100;
    RefusedPeers peers([&] { return now; });
    for (int i = 0; i < 1000; ++i) {
        peers.refused(1000, 7);
    }
    peers.refused(1001, 8);
    peers.flush();
    EXPECT_EQ(refusalLines(log).size(), 2u) << "the counts of a second come once it ended";
    now = 101;
    peers.refused(1000, 7);
    peers.flush();
    now = 102;
    peers.flush();
    const std::string refused = "reject untrusted domain socket client";
    EXPECT_EQ(refusalLines(log),
              (std::vector<std::string>{refused, refused, "999 more refused from uid 1000", refused}));
}

} // namespace
