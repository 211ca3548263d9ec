// The process's stop of its server calls, coming while a retry loop of the cloud calls pauses between two tries:
// the pause ends at once and nothing is tried after it. Each row runs in a child, since the stop lasts for the
// process's life, on the real clock, since a pause cut short is what is checked.
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/utility"
#include "palisor/testing/environment.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/stop_in_pause.h"
#include "transfer_agent/transfer_retry_decorator.h"
#include "transfer_agent/vyre_service_retry_decorator.h"

namespace {

using namespace orvik::exception;
using namespace std::chrono_literals;

TEST(CloudRetryStop, TheStopEndsThePauseBetweenTriesAndNothingIsTriedAfterIt)
{
    struct Row {
        const char* name;
        // Runs the loop; each try adds one to `tries` and fails.
        std::function<void(std::atomic<size_t>& tries)> call;
        const char* error;
    };
    const Row rows[] = {
        {"service request",
         [](std::atomic<size_t>& tries) {
             RestClient::Request request;
             orvik::vyreServiceRetryDecorator(
                 request,
                 [&](int, const RestClient::Request&) {
                     ++tries;
                     throw ServiceUnavailable(0, 503, "busy");
                 },
                 3);
         },
         "action is aborted"},
        {"pod shutdown",
         [](std::atomic<size_t>& tries) {
             // A budget of one pause: a pause that goes on ends in the budget's end, not in a hang.
             const palisor::testing::ScopedEnv budget(orvik::PodShutdownMaxRetrySecondsEnvKey, "1");
             RestClient::Request request;
             orvik::vyreServiceRetryDecorator(
                 request,
                 [&](int, const RestClient::Request&) {
                     ++tries;
                     throw server::PodShutdown("shutting down");
                 },
                 3);
         },
         "action is aborted"},
        {"server-chosen pause",
         [](std::atomic<size_t>& tries) {
             Json::Value params(Json::objectValue);
             params["retry_sleep_time"] = 1;
             RestClient::Request request;
             orvik::vyreServiceRetryByErrorParamsDecorator(
                 request,
                 [&](int, const RestClient::Request&) {
                     ++tries;
                     throw ResourceBusy(0, 429, params, "wait");
                 },
                 3);
         },
         "action is aborted"},
        {"polling",
         [](std::atomic<size_t>& tries) {
             orvik::pollingRetryDecorator(
                 [&](int) {
                     ++tries;
                     return false;
                 },
                 2);
         },
         "action is aborted"},
        {"transfer back-off",
         [](std::atomic<size_t>& tries) {
             orvik::transferRetryDecorator(
                 [&](int) {
                     ++tries;
                     throw ServiceUnavailable(0, 503, "busy");
                 },
                 orvik::RetryPolicy::GetTransferRetryPolicy(orvik::exponential_retry_seconds));
         },
         "Retry wait is canceled"},
    };
    // Every first pause is the back-off's first, a second.
    const std::chrono::milliseconds pause(orvik::exponential_retry_seconds(0) * 1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        palisor::testing::runInForkedChild(
            [] {},
            [&] {
                std::atomic<size_t> tries{0};
                const palisor::testing::StoppedPause stopped = palisor::testing::stopInPause(
                    [&] { row.call(tries); }, [&] { return tries.load(); }, &orvik::Grpc::enableAborted, pause);
                EXPECT_TRUE(stopped.error.ends_with(row.error)) << stopped.error;
                EXPECT_LT(stopped.tookAfterFirstTry, pause / 2) << "the pause went on after the stop";
                EXPECT_EQ(stopped.tries, 1u);
            });
    }
}

} // namespace
