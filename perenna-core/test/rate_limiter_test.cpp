// Starts threads: callers that wait in acquire.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/transfer_agent/rate_limiter.h"
#include "support/thrown.h"

namespace {

using orvik::RateInfo;
using orvik::RateLimiter;
using orvik::TimeRate;
constexpr int64_t Unlimited = RateLimiter::UNLIMIT_RATE;

// The local time every limiter sees while alive; `valid` false makes the conversion fail.
class FixedLocalTime {
public:
    FixedLocalTime(int hour, int minute) { set(hour, minute); }
    ~FixedLocalTime() { RateLimiter::setLocalTimeHook(_previous); }

    static void set(int hour, int minute)
    {
        current().tm_hour = hour;
        current().tm_min = minute;
        valid() = true;
    }
    static void fail() { valid() = false; }

private:
    static std::tm& current()
    {
        static std::tm time{};
        return time;
    }
    static bool& valid()
    {
        static bool isValid = true;
        return isValid;
    }
    static bool read(std::tm& out)
    {
        out = current();
        return valid();
    }

    RateLimiter::LocalTimeHook _previous = RateLimiter::setLocalTimeHook(&read);
};

class RateLimiterTest : public ::testing::Test {
protected:
    FixedLocalTime localTime{12, 0};
};

std::future<RateInfo> acquireInBackground(RateLimiter& limiter)
{
    auto waiter = std::async(std::launch::async, [&limiter] { return limiter.acquire(); });
    // Long enough for the caller to queue up; the tests below only need the arrival order.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return waiter;
}

bool stillWaiting(const std::future<RateInfo>& waiter)
{
    return waiter.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
}

TEST_F(RateLimiterTest, UnlimitedBudgetGrantsUnlimitedAtOnce)
{
    RateLimiter limiter(Unlimited, 0.25);
    for (int i = 0; i < 3; ++i) {
        const RateInfo grant = limiter.acquire();
        EXPECT_EQ(grant.acquiredRate, Unlimited);
        limiter.release(grant, 12345);
    }
    EXPECT_EQ(limiter.getMaxAvailableRate(), Unlimited);
}

TEST_F(RateLimiterTest, GrantsShareTheBudgetAndAFullBudgetMakesCallersWait)
{
    RateLimiter limiter(1000, 0.25);
    std::vector<RateInfo> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(limiter.acquire());
        EXPECT_EQ(held.back().acquiredRate, 250);
        EXPECT_EQ(held.back().estimatedRate, 250);
    }

    // Three callers queue up behind a budget that is all held.
    std::vector<std::future<RateInfo>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(acquireInBackground(limiter));
    }
    EXPECT_TRUE(stillWaiting(waiters[0]));

    // 250 come back: the front gets 250 / 3, the next 167 / 2, and 84 is no more than the minimum 100.
    limiter.release(held.back(), Unlimited);
    held.pop_back();
    const RateInfo first = waiters[0].get();
    const RateInfo second = waiters[1].get();
    EXPECT_EQ(first.acquiredRate, 83);
    EXPECT_EQ(second.acquiredRate, 83);
    EXPECT_TRUE(stillWaiting(waiters[2]));

    limiter.release(held.back(), Unlimited);
    held.pop_back();
    held.push_back(waiters[2].get());
    EXPECT_EQ(held.back().acquiredRate, 250);

    // Grants cut to a share leave the estimate alone, whatever speed is reported.
    limiter.release(first, 1);
    limiter.release(second, 1);
    for (const RateInfo& grant : held) {
        limiter.release(grant, Unlimited);
    }
    EXPECT_EQ(limiter.acquire().acquiredRate, 250);
}

TEST_F(RateLimiterTest, ReportedSpeedsMoveTheEstimate)
{
    struct Case {
        int64_t actual;
        int64_t nextGrant;
    };
    // Estimate 250: below 187 lowers it to 225, above 225 raises it to 275, in between keeps it.
    for (const Case& c :
         {Case{180, 225}, Case{240, 275}, Case{200, 250}, Case{187, 250}, Case{225, 250}, Case{Unlimited, 250}}) {
        RateLimiter limiter(1000, 0.25);
        limiter.release(limiter.acquire(), c.actual);
        EXPECT_EQ(limiter.acquire().acquiredRate, c.nextGrant) << "actual " << c.actual;
    }

    // Never below the minimum of a tenth of the budget.
    RateLimiter limiter(1000, 0.11);
    limiter.release(limiter.acquire(), 1);
    EXPECT_EQ(limiter.acquire().acquiredRate, 100);
}

TEST_F(RateLimiterTest, ScheduleSlotOfTheLocalTimeTakesEffectAtAcquire)
{
    const std::vector<TimeRate> schedule{{0, 100000}, {480, Unlimited}, {1080, 50000}};
    struct Case {
        int hour;
        int minute;
        int64_t budget;
    };
    for (const Case& c : {Case{9, 15, Unlimited}, Case{18, 0, 50000}, Case{7, 59, 100000}, Case{23, 59, 50000}}) {
        FixedLocalTime::set(c.hour, c.minute);
        RateLimiter limiter(schedule, 1.0);
        EXPECT_EQ(limiter.getMaxAvailableRate(), 100000) << "the first slot holds until the first acquire";
        const RateInfo grant = limiter.acquire();
        EXPECT_EQ(limiter.getMaxAvailableRate(), c.budget) << c.hour << ":" << c.minute;
        EXPECT_EQ(grant.acquiredRate, c.budget);
        limiter.release(grant, Unlimited);
    }

    // Equal starts: at that very minute the first of them, after it the last.
    const std::vector<TimeRate> twins{{0, 10}, {60, 20}, {60, 30}};
    FixedLocalTime::set(1, 0);
    RateLimiter limiter(twins, 1.0);
    limiter.setTimeRates(twins);
    EXPECT_EQ(limiter.getMaxAvailableRate(), 20);
    FixedLocalTime::set(1, 1);
    limiter.setTimeRates(twins);
    EXPECT_EQ(limiter.getMaxAvailableRate(), 30);
}

TEST_F(RateLimiterTest, BadSchedulesAreRefusedAndChangeNothing)
{
    struct Case {
        std::vector<TimeRate> schedule;
        const char* reason;
    };
    const std::vector<Case> cases{
        {{}, "timeRates is empty"},
        {{{1, 10}}, "the first time slot start time is not 0"},
        {{{0, 0}}, "rate is not positive or UNLIMIT_RATE"},
        {{{0, -5}}, "rate is not positive or UNLIMIT_RATE"},
        {{{0, 10}, {60, 20}, {30, 5}}, "timeRates is not sorted"},
    };
    RateLimiter limiter(700, 0.5);
    for (const Case& c : cases) {
        EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>([&] { RateLimiter bad(c.schedule, 0.5); }),
                  c.reason);
        EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>([&] { limiter.setTimeRates(c.schedule); }),
                  c.reason);
    }
    EXPECT_EQ(limiter.getMaxAvailableRate(), 700);
}

TEST_F(RateLimiterTest, ALoweredBudgetKeepsOutstandingGrantsAccounted)
{
    RateLimiter limiter(1000, 0.25);
    std::vector<RateInfo> held{limiter.acquire(), limiter.acquire(), limiter.acquire()};
    limiter.setTimeRates({{0, 400}}); // 750 held: -350 available
    auto waiter = acquireInBackground(limiter);

    limiter.release(held[0], Unlimited); // -100
    EXPECT_TRUE(stillWaiting(waiter));
    limiter.release(held[1], Unlimited); // 150: more than the minimum 40
    EXPECT_EQ(waiter.get().acquiredRate, 100);

    // Through an unlimited spell the held grants are forgotten; their release never raises the
    // availability above the budget: afterwards four callers get all of it, no more.
    limiter.setTimeRates({{0, Unlimited}});
    limiter.setTimeRates({{0, 400}});
    limiter.release(held[2], Unlimited);
    limiter.release(RateInfo(100, 100), Unlimited);
    std::vector<RateInfo> grants;
    for (int i = 0; i < 4; ++i) {
        grants.push_back(limiter.acquire());
        EXPECT_EQ(grants.back().acquiredRate, 100);
    }
    auto blocked = acquireInBackground(limiter);
    EXPECT_TRUE(stillWaiting(blocked));
    limiter.release(grants[0], Unlimited);
    EXPECT_EQ(blocked.get().acquiredRate, 100);
}

TEST_F(RateLimiterTest, AFailedLocalTimeConversionRefusesTheAcquire)
{
    RateLimiter limiter(1000, 0.25);
    FixedLocalTime::fail();
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([&] { limiter.acquire(); }),
              "_adjustCurrentMaxAvailableRate std::time get null result");
    FixedLocalTime::set(12, 0);
    EXPECT_EQ(limiter.acquire().acquiredRate, 250) << "the refused caller left nothing in the queue";
}

TEST_F(RateLimiterTest, ScopedResourceHoldsOneGrantForItsLifetime)
{
    const auto limiter = std::make_shared<RateLimiter>(1000, 1.0);
    {
        orvik::ScopedRateResource resource(limiter);
        EXPECT_EQ(resource.getAcquiredRate(), 1000);
        resource.setActualUploadRate(1000);
    }
    // Released with a full-speed report: the estimate rose to 1100, capped by the budget of 1000.
    {
        orvik::ScopedRateResource resource(limiter);
        EXPECT_EQ(resource.getAcquiredRate(), 1000);
    }

    orvik::ScopedRateResource unlimited(nullptr);
    EXPECT_EQ(unlimited.getAcquiredRate(), Unlimited);
}

} // namespace
