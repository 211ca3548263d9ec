// When the next long poll goes: polls that keep coming back soon after they went out go once every 10 s, and the first
// answered one after a held poll, a failure or the start goes at once.
#include "event-handlers/poll_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;

TEST(PollPaceTest, PollsBackSoonGoOnceEveryTenSecondsAndTheFirstAnsweredAfterAHoldOrAFailureGoesAtOnce)
{
    enum class Then { AtOnce, Paced, Fails };
    const struct {
        const char* poll;
        std::chrono::milliseconds held;
        bool answered;
        Then then;
    } rows[] = {
        {"answered at once after the start", 100ms, true, Then::AtOnce},
        {"answered at once again", 100ms, true, Then::Paced},
        {"answered after 9.9 s", 9900ms, true, Then::Paced},
        {"answered after a hold of 10 s", 10s, true, Then::AtOnce},
        {"answered at once after a held poll", 0ms, true, Then::AtOnce},
        {"quiet at once", 0ms, false, Then::Paced},
        {"quiet held to its end", 200s, false, Then::AtOnce},
        {"quiet at once after a held poll", 0ms, false, Then::Paced},
        {"answered at once after a quiet one at once", 0ms, true, Then::Paced},
        {"failed", 0ms, true, Then::Fails},
        {"answered at once after a failure", 0ms, true, Then::AtOnce},
        {"quiet at once after an answered one at once", 0ms, false, Then::Paced},
    };
    PollPace pace;
    PollPace::Clock::time_point sent{std::chrono::hours(1)};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.poll);
        if (row.then == Then::Fails) {
            pace.failed();
            continue;
        }
        const std::optional<PollPace::Clock::time_point> next = pace.next(sent, sent + row.held, row.answered);
        if (row.then == Then::Paced) {
            EXPECT_EQ(next, std::optional(sent + 10s)) << "10 s after this poll went out";
        } else {
            EXPECT_EQ(next, std::nullopt);
        }
        sent += row.held + 1min;
    }
}

} // namespace
