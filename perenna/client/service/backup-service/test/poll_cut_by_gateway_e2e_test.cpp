// The real palisor-agent-service whose appliance stands behind a gateway with a read time-out shorter than the long
// poll's 200 s: each quiet poll that the appliance holds is ended by the gateway, with a 504 or, as some gateways
// answer their read time-out, a 502 or a redirect to a status page of their own, answered "200 OK" as text/html. While
// the appliance answers everything else, such a poll is as quiet as one the appliance ended itself: nothing logged,
// the connection kept, one silent connection test, the next poll at once. When the appliance is down behind the same
// gateway, the poll it ends so is a failure still, paced by the back-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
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

constexpr const char* kPoll = "POST /agent-notify/v1/sub";
constexpr const char* kServedPolls = "requests POST /agent-notify/v1/sub";
constexpr const char* kConnectionTests = "requests GET /agent-backup/v1/connection/test";
// The gateway's read time-out, over the least hold that a poll ended on the way may be quiet after.
constexpr int64_t kCutSeconds = 12;
// A poll's silent connection test and the housekeeping after it take this at most on loopback.
constexpr int64_t kNextPollMs = 2000;
constexpr auto kPollsWait = 90s;

struct Gateway {
    const char* name;
    // What it answers a poll held to its read time-out with.
    int cutStatus;
    // What it answers at once once the appliance behind it is gone.
    int downStatus;
    // How what the failed poll met begins in its line.
    const char* failure;
};

void PrintTo(const Gateway& gateway, std::ostream* out)
{
    *out << gateway.name;
}

class PollCutByGateway : public ::testing::TestWithParam<Gateway> {};

TEST_P(PollCutByGateway, AQuietPollEndedByTheGatewayIsQuietWhileTheApplianceAnswersAndAFailureWhileItIsDown)
{
    const Gateway gateway = GetParam();
    const auto body = [&gateway](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
        if (!service_test::idleAfterFullBackup(appliance)) {
            return;
        }
        const size_t logBefore = service_test::serviceLog().size();
        const auto logSince = [&] { return serviceLogSince(logBefore); };

        // Watched from the first poll after a cut one on, -s read every second meanwhile, until three more have been
        // cut.
        const size_t pollsBefore = appliance.count(kServedPolls);
        std::vector<int64_t> arrivals;
        const auto cutOnce = [&] {
            arrivals = service_test::timesOf(
                service_test::timedRequests(appliance, "arrivals POST /agent-notify/v1/sub"), kPoll);
            for (size_t i = std::max<size_t>(pollsBefore, 1); i < arrivals.size(); ++i) {
                if (arrivals[i] - arrivals[i - 1] >= kCutSeconds * 1000) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(palisor::testing::eventually(cutOnce, kPollsWait)) << logSince();
        const uint64_t testsBefore = appliance.count(kConnectionTests);
        const size_t polls = arrivals.size();
        int disconnectedReadings = 0;
        ASSERT_TRUE(palisor::testing::eventually(
            [&] {
                disconnectedReadings += cliSaysDisconnected() ? 1 : 0;
                std::this_thread::sleep_for(1s);
                return appliance.count(kServedPolls) >= polls + 3;
            },
            kPollsWait))
            << logSince();
        EXPECT_EQ(appliance.count(kConnectionTests) - testsBefore, 3u) << "one connection test for each cut poll";
        const std::string quiet = logSince();
        EXPECT_EQ(disconnectedReadings, 0) << quiet;
        for (const char* part : {"ERROR", "failed to connect to the notify server", "Failed to test connection",
                                 "has_connection: false", "trigger test connection"}) {
            EXPECT_EQ(countOf(quiet, part), 0u) << part << " in:\n" << quiet;
        }
        arrivals =
            service_test::timesOf(service_test::timedRequests(appliance, "arrivals POST /agent-notify/v1/sub"), kPoll);
        ASSERT_EQ(arrivals.size(), polls + 3);
        for (size_t i = polls; i < arrivals.size(); ++i) {
            EXPECT_GE(arrivals[i] - arrivals[i - 1], kCutSeconds * 1000) << "poll " << i << " was cut";
            EXPECT_LT(arrivals[i] - arrivals[i - 1], kCutSeconds * 1000 + kNextPollMs)
                << "the poll after a cut one goes at once: poll " << i;
        }

        // The appliance goes down behind the gateway: each poll it cuts fails its connection test, and the next one
        // waits out the back-off after it: 2 s, then 4 s.
        const std::string down = std::to_string(gateway.downStatus);
        appliance.run("in-front " + down, "answering " + down);
        std::vector<int64_t> failed;
        ASSERT_TRUE(palisor::testing::eventually(
            [&] {
                failed = service_test::timesOf(service_test::timedRequests(appliance, "in-front-requests"), kPoll);
                return failed.size() >= 3;
            },
            kPollsWait))
            << logSince();
        for (size_t i = 1; i < failed.size(); ++i) {
            EXPECT_GE(failed[i] - failed[i - 1], kCutSeconds * 1000 + (int64_t{1000} << i) - 50)
                << "failed poll " << i << " went before its back-off";
        }
        EXPECT_GT(countOf(logSince(), std::string("failed to connect to the notify server: [") + gateway.failure), 0u)
            << logSince();
        EXPECT_TRUE(cliSaysDisconnected());
        appliance.run("come-back", "back after");
        ASSERT_TRUE(palisor::testing::eventually([] { return !cliSaysDisconnected(); }, kPollsWait)) << logSince();
        service_test::backUpNowFromTheAppliance(host, appliance, stored);
    };
    service_test::backUpTheSystemDisk(body, {"--poll-wait", "120", "--cut-polls", std::to_string(kCutSeconds),
                                             "--cut-status", std::to_string(gateway.cutStatus)});
}

// Behind the gateway gone, a 504 gateway answers the other requests with its 503, a 502 one with its 502, and one that
// sends its read time-out to its status page sends them there too.
INSTANTIATE_TEST_SUITE_P(Gateways, PollCutByGateway,
                         ::testing::Values(Gateway{"GatewayTimeout", 504, 503, "Gateway timeout]"},
                                           Gateway{"BadGateway", 502, 502, "Bad gateway]"},
                                           Gateway{"RedirectToItsStatusPage", 302, 302, "HTTP 200 with "}),
                         [](const ::testing::TestParamInfo<Gateway>& info) { return std::string(info.param.name); });

} // namespace
