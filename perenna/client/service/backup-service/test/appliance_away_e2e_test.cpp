// The real palisor-agent-service while its appliance's management service is away, as while it restarts: every
// connection to the appliance's management port is reset at once. The service tries again at a pace that backs off,
// its log keeps what it held, and once the appliance answers again it is connected and backs up.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "palisor/testing/eventually.h"
#include "palisor/testing/process_table.h"
#include "support/service_daemon_host.h"
#include "support/service_log.h"
#include "support/simulated_passes.h"

namespace {

using namespace std::chrono_literals;
using service_test::ApplianceProgram;
using service_test::ServiceHost;
using service_test::serviceLog;
using service_test::serviceLogSince;

constexpr const char* kPolls = "requests POST /agent-notify/v1/sub";
constexpr auto kAway = 30s;
// The longest wait between two tries, and time for the poll that ends it.
constexpr auto kBackAgain = 70s;

// The number that ends the appliance's "back after <n> resets".
size_t resetsOf(const std::vector<std::string>& answer)
{
    std::istringstream words(answer.empty() ? "" : answer.back());
    std::string back;
    std::string after;
    size_t resets = 0;
    words >> back >> after >> resets;
    return resets;
}

TEST(ApplianceAway, TheServiceBacksOffWhileItsConnectionsAreResetAndBacksUpOnceTheApplianceIsBack)
{
    const auto body = [](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
        // Connected and idle after its full backup: only its long poll waits.
        if (!service_test::idleAfterFullBackup(appliance)) {
            return;
        }
        const size_t logBefore = serviceLog().size();
        const double cpuBefore = palisor::testing::cpuSecondsOf(host.pid);

        appliance.run("go-away", "gone");
        std::this_thread::sleep_for(kAway);
        const size_t resets = resetsOf(appliance.run("come-back", "back after"));
        const double cpu = palisor::testing::cpuSecondsOf(host.pid) - cpuBefore;
        const size_t lines = service_test::serviceLogLinesSince(logBefore);
        const auto logSince = [&] { return serviceLogSince(logBefore); };

        // At most 10 polls and 10 connection tests: nothing else of the idle service calls the appliance.
        EXPECT_LE(resets, 20u) << "connections to the appliance while it was away; the service's log:\n" << logSince();
        EXPECT_GT(resets, 0u) << "the service kept trying";
        EXPECT_LT(cpu, 1.0) << "seconds of CPU while the appliance was away";
        EXPECT_LE(lines, 50u) << "lines the log gained while the appliance was away:\n" << logSince();

        const uint64_t pollsBack = appliance.count(kPolls);
        ASSERT_TRUE(palisor::testing::eventually([&] { return appliance.count(kPolls) > pollsBack; }, kBackAgain))
            << "the service polls again once the appliance is back; its log:\n"
            << logSince();
        EXPECT_NE(logSince().find("Long poll connected to Vyre notify service"), std::string::npos)
            << "connected again";
        service_test::backUpNowFromTheAppliance(host, appliance, stored);
        // Told once the poll that reached the server again ends, here with the backup-now.
        EXPECT_EQ(palisor::testing::countOf(logSince(), "Long poll reached the notify server again after "), 1u)
            << logSince();
    };
    // Its long polls wait as a real appliance's do, so that the idle service sends nothing else.
    service_test::backUpTheSystemDisk(body, {"--poll-wait", "120"});
}

} // namespace
