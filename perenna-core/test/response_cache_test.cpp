/*
 * Tests a wrapper around a command's work that decides, from the transaction id and retry count in
 * a request, whether to run the work, answer with the stored response or refuse. It keeps a
 * separate record for each command name. The first test sends sequences of attempts one after
 * another, the second calls the wrapper again from inside running work, and the third sends
 * requests that must be refused before any work starts.
 */
#include "request_handler/response_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "palisor/testing/expect_error.h"

namespace {

using orvik::ResponseCache;
using palisor::testing::expectError;

Json::Value attempt(uint32_t tid, uint32_t count)
{
    Json::Value request;
    request["retry_transaction_id"] = tid;
    request["retry_count"] = count;
    return request;
}

// RunsAndFails means the work is called and throws. Duplicate means the wrapper itself throws
// InvalidRequest and the work isn't called.
enum class Outcome { Runs, Cached, RunsAndFails, Duplicate };

TEST(ResponseCache, RetrySequences)
{
    struct Step {
        uint32_t tid;
        uint32_t count;
        Outcome outcome;
    };
    // Retries are measured against the count of the attempt that ran, not the latest retry: after
    // {7, 0} ran, count 1 is answered from memory twice and count 0 is a duplicate. After {7, 2}
    // ran, 2 and 1 are duplicates and 3 is cached. A command remembers one finished transaction,
    // so once 8 has run, {7, 1} runs again.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"retries of a finished transaction are answered from memory",
         {{7, 0, Outcome::Runs}, {7, 1, Outcome::Cached}, {7, 1, Outcome::Cached}, {7, 0, Outcome::Duplicate}}},
        {"a retry after a failure runs again", {{7, 0, Outcome::RunsAndFails}, {7, 1, Outcome::Runs}}},
        {"a retry not above the attempt that ran is a duplicate",
         {{7, 2, Outcome::Runs}, {7, 2, Outcome::Duplicate}, {7, 1, Outcome::Duplicate}, {7, 3, Outcome::Cached}}},
        {"a new transaction replaces the finished one",
         {{7, 0, Outcome::Runs}, {8, 0, Outcome::Runs}, {7, 1, Outcome::Runs}, {7, 2, Outcome::Cached}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty cache and a counter at 0, so a step depends only on the
        // steps before it in the same case.
        ResponseCache cache;
        int runs = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("tid " + std::to_string(step.tid) + " count " + std::to_string(step.count));
            const int runsBefore = runs;
            // The counter goes up before the failure is thrown, so failed runs count as well.
            // Putting its value in the response lets a stored answer be told from a fresh one.
            const auto work = [&](const Json::Value& request) {
                ++runs;
                if (step.outcome == Outcome::RunsAndFails) {
                    ORVIK_THROW(orvik::exception::IOError, "work failed");
                }
                Json::Value response;
                response["run"] = runs;
                response["tid"] = request["retry_transaction_id"];
                return response;
            };
            switch (step.outcome) {
            case Outcome::Runs:
                EXPECT_EQ(cache.decorator(work, attempt(step.tid, step.count), "backup")["run"].asInt(), runs);
                EXPECT_EQ(runs, runsBefore + 1);
                break;
            case Outcome::Cached: {
                // The work must not be called, and the answer must carry the number of the earlier
                // run and the transaction id it was made for.
                const Json::Value answer = cache.decorator(work, attempt(step.tid, step.count), "backup");
                EXPECT_EQ(runs, runsBefore);
                EXPECT_EQ(answer["run"].asInt(), runs);
                EXPECT_EQ(answer["tid"].asUInt(), step.tid);
                break;
            }
            case Outcome::RunsAndFails:
                // The work's own exception must reach the caller. The attempt isn't kept as
                // finished, which is why the next retry in the table runs.
                expectError<orvik::exception::IOError>(
                    [&] { cache.decorator(work, attempt(step.tid, step.count), "backup"); }, "work failed");
                EXPECT_EQ(runs, runsBefore + 1);
                break;
            case Outcome::Duplicate:
                EXPECT_THROW(cache.decorator(work, attempt(step.tid, step.count), "backup"),
                             orvik::exception::InvalidRequest);
                EXPECT_EQ(runs, runsBefore);
                break;
            }
        }
    }
}

TEST(ResponseCache, AttemptsWhileTheFirstRuns)
{
    ResponseCache cache;
    // Given to attempts that must be turned away: the test fails if the wrapper calls it.
    const auto never = [](const Json::Value&) -> Json::Value {
        ADD_FAILURE() << "ran while another attempt was running";
        return {};
    };
    // The work itself sees the retries that arrive while it runs.
    const auto work = [&](const Json::Value&) {
        // Transaction 7 is running with count 0. A higher count gets ResourceBusy, the same count
        // is a duplicate, and a different transaction for the same command is an error of its own.
        // These calls come from the thread that runs the work, so a plain mutex held across the
        // work would block here.
        expectError<orvik::exception::ResourceBusy>([&] { cache.decorator(never, attempt(7, 2), "backup"); },
                                                    "same request is progressing: retryCount in command[backup], "
                                                    "retryCount[2]");
        expectError<orvik::exception::InvalidRequest>([&] { cache.decorator(never, attempt(7, 0), "backup"); },
                                                      "duplicated request: retryCount in cache[0], retryCount[0]");
        expectError<orvik::exception::Exception>(
            [&] { cache.decorator(never, attempt(8, 0), "backup"); },
            "impossible case: command[backup](transaction id: 7) is processing but another transaction id[8] is "
            "coming");
        // Another command keeps its own record.
        EXPECT_EQ(cache.decorator([](const Json::Value&) { return Json::Value("other"); }, attempt(8, 0), "restore"),
                  Json::Value("other"));
        return Json::Value("first");
    };
    // The refused attempts and the nested "restore" call must not disturb the outer one, which
    // still returns its own response.
    EXPECT_EQ(cache.decorator(work, attempt(7, 0), "backup"), Json::Value("first"));
}

TEST(ResponseCache, RefusedRequests)
{
    ResponseCache cache;
    const auto never = [](const Json::Value&) -> Json::Value {
        ADD_FAILURE() << "ran for a refused request";
        return {};
    };
    // The message quotes the request as compact JSON, so it also shows which field was left out.
    Json::Value noCount;
    noCount["retry_transaction_id"] = 7;
    expectError<orvik::exception::InvalidRequest>(
        [&] { cache.decorator(never, noCount, "backup"); },
        R"(request should contains 'retry_transaction_id', 'retry_count', req[{"retry_transaction_id":7}])");
    // The name selects the record, so an empty one is refused even though both retry fields are
    // valid.
    expectError<orvik::exception::InvalidArgument>([&] { cache.decorator(never, attempt(7, 0), ""); },
                                                   "command should not be empty");
    // A count of the wrong type is InvalidArgument, whereas a missing count is InvalidRequest.
    Json::Value textCount = attempt(7, 0);
    textCount["retry_count"] = "one";
    EXPECT_THROW(cache.decorator(never, textCount, "backup"), orvik::exception::InvalidArgument);
}

} // namespace
