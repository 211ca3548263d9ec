#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <set>

#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/utility"
#include "palisor/testing/environment.h"
#include "palisor/testing/sleep_recorder.h"
#include "transfer_agent/transfer_retry_check.h"
#include "transfer_agent/transfer_retry_decorator.h"
#include "transfer_agent/vyre_service_retry_decorator.h"

namespace orvik::exception {
// A subclass is never final by its base's row.
ORVIK_DECLARE_EXCEPTION(NotFoundChild, NotFound)
} // namespace orvik::exception

namespace {

using namespace orvik::exception;
using Sleeps = palisor::testing::SleepRecorder<orvik::setSleepHook>;

// How many checks of the same exception return before the check rethrows; limit when none does.
template <typename Check> int checksBeforeFinal(const std::function<void()>& raise, Check check, int limit = 40)
{
    orvik::RetryTimesMap counts;
    for (int n = 0; n < limit; ++n) {
        try {
            raise();
        } catch (const Exception& caught) {
            try {
                check(caught, counts);
            } catch (const Exception&) {
                return n;
            }
        }
    }
    return limit;
}

std::vector<unsigned> sleptSeconds(const Sleeps& sleeps)
{
    std::vector<unsigned> seconds;
    for (const auto microseconds : sleeps.requested()) {
        seconds.push_back(microseconds / 1000000);
    }
    return seconds;
}

TEST(CloudRetryCheckTest, FinalFailuresPerClass)
{
    struct Case {
        const char* what;
        std::function<void()> raise;
        int transfer;
        int vyre;
    } cases[] = {
        {"time skew", [] { throw TimeSkewError("t"); }, 10, 10},
        {"unauthorized", [] { throw Unauthorized("u"); }, 3, 3},
        {"data corrupt", [] { throw DataCorrupt("d"); }, 3, 3},
        {"server internal", [] { throw ServerInternalError("s"); }, 19, 19},
        {"status 500 of another class", [] { throw NetworkError(0, 500, "n"); }, 19, 19},
        {"unavailable 503", [] { throw ServiceUnavailable(0, 503, "u"); }, 40, 40},
        {"no permission", [] { throw NoPerm("p"); }, 0, 0},
        {"not found", [] { throw NotFound("n"); }, 0, 0},
        {"job not exist", [] { throw server::JobNotExist("j"); }, 0, 0},
        {"subclass of not found", [] { throw NotFoundChild("c"); }, 40, 40},
        {"404 of a retryable class", [] { throw NetworkError(0, 404, "n"); }, 40, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checksBeforeFinal(c.raise, orvik::transferRetryCheck), c.transfer) << c.what;
        EXPECT_EQ(checksBeforeFinal(c.raise, orvik::vyreServiceRetryCheck), c.vyre) << c.what;
    }
}

TEST(CloudRetryDecoratorTest, OrdinaryFailuresAreRetriedRetryCountTimesUnderOneTransaction)
{
    Sleeps sleeps;
    RestClient::Request request;
    std::vector<std::string> retryCounts;
    std::set<std::string> transactions;
    EXPECT_THROW(orvik::vyreServiceRetryDecorator(
                     request,
                     [&](int, const RestClient::Request& sent) {
                         retryCounts.push_back(sent.headers.at("Perennial-Retry-Count"));
                         transactions.insert(sent.headers.at("Perennial-Transaction-Id"));
                         throw ServiceUnavailable(0, 503, "busy");
                     },
                     3),
                 ServiceUnavailable);
    EXPECT_EQ(retryCounts, (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(transactions.size(), 1u);
    EXPECT_NE(*transactions.begin(), "0");
    EXPECT_EQ(sleptSeconds(sleeps), (std::vector<unsigned>{1, 2, 3}));
}

TEST(CloudRetryDecoratorTest, PodShutdownIsRetriedUntilItsPauseBudgetIsSpent)
{
    Sleeps sleeps;
    palisor::testing::ScopedEnv budget("SERVICE_AGENT_POD_SHUTDOWN_MAX_RETRY_SECONDS", std::nullopt);
    RestClient::Request request;
    int attempts = 0;
    EXPECT_THROW(orvik::vyreServiceRetryDecorator(
                     request,
                     [&](int, const RestClient::Request&) {
                         ++attempts;
                         throw server::PodShutdown("shutting down");
                     },
                     0),
                 server::PodShutdown);
    EXPECT_EQ(attempts, 16);
    const auto slept = sleptSeconds(sleeps);
    EXPECT_EQ(std::accumulate(slept.begin(), slept.end(), 0u), 1806u);

    palisor::testing::ScopedEnv shortBudget("SERVICE_AGENT_POD_SHUTDOWN_MAX_RETRY_SECONDS", "3");
    attempts = 0;
    EXPECT_THROW(orvik::vyreServiceRetryDecorator(
                     request,
                     [&](int, const RestClient::Request&) {
                         ++attempts;
                         throw server::PodShutdown("shutting down");
                     },
                     10),
                 server::PodShutdown);
    EXPECT_EQ(attempts, 3);
}

TEST(CloudRetryDecoratorTest, ServerChosenPauseIsCapped)
{
    struct Case {
        Json::Value params;
        std::vector<unsigned> slept;
    } cases[] = {
        {Json::Value(Json::objectValue), {1, 2}},
        {[] {
             Json::Value v;
             v["retry_sleep_time"] = 0;
             return v;
         }(),
         {}},
        {[] {
             Json::Value v;
             v["retry_sleep_time"] = 86400;
             return v;
         }(),
         {orvik::MaxServerRetrySleepSeconds, orvik::MaxServerRetrySleepSeconds}},
    };
    for (const auto& c : cases) {
        Sleeps sleeps;
        RestClient::Request request;
        int attempts = 0;
        EXPECT_THROW(orvik::vyreServiceRetryByErrorParamsDecorator(
                         request,
                         [&](int, const RestClient::Request&) {
                             ++attempts;
                             throw ResourceBusy(0, 429, c.params, "wait");
                         },
                         2),
                     ResourceBusy);
        EXPECT_EQ(attempts, 3);
        EXPECT_EQ(sleptSeconds(sleeps), c.slept);
    }
}

TEST(CloudRetryDecoratorTest, ForeignExceptionsEndTheCallAtOnce)
{
    Sleeps sleeps;
    RestClient::Request request;
    int calls = 0;
    try {
        orvik::vyreServiceRetryDecorator(
            request,
            [&](int, const RestClient::Request&) {
                ++calls;
                throw std::runtime_error("boom");
            },
            5);
    } catch (const Exception& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with("transfer failed, unkown exception, [boom], retry[0]"));
    }
    calls = 0;
    try {
        orvik::transferRetryDecorator(
            [&](int) {
                ++calls;
                throw std::runtime_error("boom");
            },
            orvik::RetryPolicy::GetTransferRetryPolicy(orvik::exponential_retry_seconds));
    } catch (const Exception& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with("transfer failed, std::exception, [boom], retry[0]"));
    }
    EXPECT_EQ(calls, 1);
}

TEST(CloudRetryDecoratorTest, PollingPausesAfterEveryFalseThenTimesOut)
{
    Sleeps sleeps;
    std::vector<int> attempts;
    EXPECT_THROW(orvik::pollingRetryDecorator(
                     [&](int attempt) {
                         attempts.push_back(attempt);
                         return false;
                     },
                     2),
                 Timeout);
    EXPECT_EQ(attempts, (std::vector<int>{0, 1}));
    EXPECT_EQ(sleptSeconds(sleeps), (std::vector<unsigned>{1, 2}));
    EXPECT_THROW(orvik::pollingRetryDecorator([&](int) -> bool { throw std::logic_error("never"); }, 0), Timeout);
    EXPECT_NO_THROW(orvik::pollingRetryDecorator([](int attempt) { return attempt == 1; }, 3));
}

} // namespace
