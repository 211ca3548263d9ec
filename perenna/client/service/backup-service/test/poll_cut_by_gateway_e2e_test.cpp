// The real palisor-agent-service whose appliance stands behind a gateway with a read time-out shorter than the long
// poll's 200 s: each quiet poll that the appliance holds is ended by the gateway's 504. While the appliance answers
// everything else, such a poll is as quiet as one the appliance ended itself: nothing logged, the connection kept,
// the next poll at once. When the appliance is down behind the same gateway, the poll it ends so is a failure still.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "palisor/testing/eventually.h"
#include "support/cli_status.h"
#include "support/service_daemon_host.h"
#include "support/service_log.h"
#include "support/simulated_passes.h"
#include "support/timed_requests.h"

namespace {

using namespace std::chrono_literals;
using palisor::testing::countOf;
using service_test::ApplianceProgram;
using service_test::cliSaysDisconnected;
using service_test::ServiceHost;
using service_test::serviceLogSince;

constexpr const char* kServedPolls = "requests POST /agent-notify/v1/sub";
// The gateway's read time-out, a little over the least hold that a poll ended on the way may be quiet after.
constexpr int64_t kCutSeconds = 11;
// A poll's silent connection test and the housekeeping after it take this at most on loopback.
constexpr int64_t kNextPollMs = 2000;
constexpr auto kPollsWait = 90s;

std::vector<int64_t> pollArrivals(ApplianceProgram& appliance)
{
    std::vector<int64_t> arrivals;
    for (const service_test::TimedRequest& poll :
         service_test::timedRequests(appliance, "arrivals POST /agent-notify/v1/sub")) {
        arrivals.push_back(poll.ms);
    }
    return arrivals;
}

TEST(PollCutByGateway, AQuietPollEndedByTheGatewayIsQuietWhileTheApplianceAnswersAndAFailureWhileItIsDown)
{
    const auto body = [](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
        if (!service_test::idleAfterFullBackup(appliance)) {
            return;
        }
        const size_t logBefore = service_test::serviceLog().size();
        const auto logSince = [&] { return serviceLogSince(logBefore); };

        // Three polls cut by the gateway, -s read every second meanwhile.
        const uint64_t polls = appliance.count(kServedPolls);
        int disconnectedReadings = 0;
        ASSERT_TRUE(palisor::testing::eventually(
            [&] {
                disconnectedReadings += cliSaysDisconnected() ? 1 : 0;
                std::this_thread::sleep_for(1s);
                return appliance.count(kServedPolls) >= polls + 4;
            },
            kPollsWait))
            << logSince();
        const std::string quiet = logSince();
        EXPECT_EQ(disconnectedReadings, 0) << quiet;
        for (const char* part : {"ERROR", "failed to connect to the notify server", "Failed to test connection",
                                 "has_connection: false", "trigger test connection"}) {
            EXPECT_EQ(countOf(quiet, part), 0u) << part << " in:\n" << quiet;
        }
        const std::vector<int64_t> arrivals = pollArrivals(appliance);
        ASSERT_GE(arrivals.size(), 4u);
        for (size_t i = arrivals.size() - 3; i < arrivals.size(); ++i) {
            EXPECT_LT(arrivals[i] - arrivals[i - 1], kCutSeconds * 1000 + kNextPollMs)
                << "the poll after a cut one goes at once: poll " << i;
        }

        // The appliance goes down behind the gateway: the next poll it cuts fails its connection test.
        appliance.run("in-front 503", "answering 503");
        ASSERT_TRUE(palisor::testing::eventually(
            [&] { return countOf(logSince(), "failed to connect to the notify server: [Gateway timeout]") > 0; },
            kPollsWait))
            << logSince();
        EXPECT_TRUE(cliSaysDisconnected());
        appliance.run("come-back", "back after");
        ASSERT_TRUE(palisor::testing::eventually([] { return !cliSaysDisconnected(); }, kPollsWait)) << logSince();
        service_test::backUpNowFromTheAppliance(host, appliance, stored);
    };
    service_test::backUpTheSystemDisk(body, {"--poll-wait", "120", "--cut-polls", std::to_string(kCutSeconds)});
}

} // namespace
