// The run of failed long polls: how long the next poll waits, which failures are logged, and what the poll that
// reaches the server again reports.
#include "event-handlers/poll_failures.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// `seconds` after an arbitrary start of the monotonic clock.
orvik::threads::WaitClock::time_point at(int64_t seconds)
{
    return orvik::threads::WaitClock::time_point(std::chrono::seconds(seconds));
}

TEST(PollFailuresTest, TheWaitDoublesFromASecondToAMinuteAndOnlyTheFirstFiveFailuresAreLogged)
{
    struct Row {
        int64_t at;
        std::chrono::seconds wait;
        bool logged;
    } rows[] = {{100, 1s, true},   {101, 2s, true},   {103, 4s, true},   {107, 8s, true},  {115, 16s, true},
                {131, 32s, false}, {163, 60s, false}, {223, 60s, false}, {283, 60s, false}};
    PollFailures failures("poll_failures_test");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.at);
        EXPECT_EQ(failures.logsNext(), row.logged);
        EXPECT_EQ(failures.add(at(row.at)), row.wait);
    }
    for (int more = 0; more < 100000; ++more) {
        failures.add(at(343));
    }
    EXPECT_EQ(failures.add(at(343)), 60s) << "a run of any length waits a minute";
}

TEST(PollFailuresTest, APollThatReachesTheServerEndsTheRunAndTheNextRunStartsAtASecond)
{
    PollFailures failures("poll_failures_test");
    EXPECT_FALSE(failures.end(at(50))) << "no run, no line";
    for (int64_t second : {100, 101, 103, 107, 115, 131}) {
        failures.add(at(second));
    }
    const auto ended = failures.end(at(140));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->failures, 6);
    EXPECT_EQ(ended->seconds, 40) << "from the first failure to the poll that reached the server";
    EXPECT_FALSE(failures.end(at(141))) << "the run was reported once";
    EXPECT_TRUE(failures.logsNext());
    EXPECT_EQ(failures.add(at(200)), 1s);
    EXPECT_EQ(failures.end(at(200))->seconds, 0);
}

} // namespace
