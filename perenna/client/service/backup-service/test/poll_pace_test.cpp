// When the next long poll goes: polls that keep coming back soon after they went out go once every 10 s, and the first
// answered one after a held poll, a failure or the start goes at once, as does each answered one after the server's
// news.
#include "event-handlers/poll_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;

TEST(PollPaceTest, PollsBackSoonGoOnceEveryTenSecondsAndTheFirstAnsweredAfterAHoldAFailureOrNewsGoesAtOnce)
{
    enum class Then { AtOnce, Paced, Fails };
    const struct {
        const char* poll;
        std::chrono::milliseconds held;
        bool answered;
        // The server's news came since the poll before came back.
        bool news;
        Then then;
    } rows[] = {
        {"answered at once after the start", 100ms, true, false, Then::AtOnce},
        {"answered at once again", 100ms, true, false, Then::Paced},
        {"answered after 9.9 s", 9900ms, true, false, Then::Paced},
        {"answered after a hold of 10 s", 10s, true, false, Then::AtOnce},
        {"answered at once after a held poll", 0ms, true, false, Then::AtOnce},
        {"quiet at once", 0ms, false, false, Then::Paced},
        {"quiet held to its end", 200s, false, false, Then::AtOnce},
        {"quiet at once after a held poll", 0ms, false, false, Then::Paced},
        {"answered at once after a quiet one at once", 0ms, true, false, Then::Paced},
        {"failed", 0ms, true, false, Then::Fails},
        {"answered at once after a failure", 0ms, true, false, Then::AtOnce},
        {"quiet at once after an answered one at once", 0ms, false, false, Then::Paced},
        {"answered at once after news", 0ms, true, true, Then::AtOnce},
        {"answered at once after news again", 0ms, true, true, Then::AtOnce},
        {"answered at once with no news since", 0ms, true, false, Then::Paced},
        {"quiet at once after news", 0ms, false, true, Then::Paced},
    };
    PollPace pace;
    PollPace::Clock::time_point sent{std::chrono::hours(1)};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.poll);
        if (row.then == Then::Fails) {
            pace.failed();
            continue;
        }
        const std::optional<PollPace::Clock::time_point> next =
            pace.next(sent, sent + row.held, row.answered, row.news);
        if (row.then == Then::Paced) {
            EXPECT_EQ(next, std::optional(sent + 10s)) << "10 s after this poll went out";
        } else {
            EXPECT_EQ(next, std::nullopt);
        }
        sent += row.held + 1min;
    }
}

} // namespace
