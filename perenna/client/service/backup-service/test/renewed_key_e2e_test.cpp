// The real palisor-agent-service after its appliance's management certificate was renewed with a new key, by the
// authority the host trusts: every connection fails the key pinned at the connect, the service reads disconnected
// for as long as that lasts, and the real command-line client's reauthentication takes the new key and connects it
// again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "palisor/testing/command.h"
#include "palisor/testing/eventually.h"
#include "support/cli_status.h"
#include "support/service_daemon_host.h"
#include "support/service_log.h"
#include "support/simulated_passes.h"

namespace {

using namespace std::chrono_literals;
using palisor::testing::countOf;
using service_test::ApplianceProgram;
using service_test::cliStatus;
using service_test::kDisconnected;
using service_test::ServiceHost;
using service_test::serviceLogSince;

constexpr const char* kServedPolls = "requests POST /agent-notify/v1/sub";
constexpr const char* kPinRefused = "SSL: public key does not match pinned public key";
constexpr const char* kPollFailed = "failed to connect to the notify server: [verify peer certificate failed]";
// Five failed polls: the first at once, then after 1, 2, 4 and 8 s, each after its connection test.
constexpr auto kFifthFailure = 60s;
// The longest wait between two tries, and time for the poll that ends it.
constexpr auto kBackAgain = 70s;

TEST(RenewedManagementKey, EveryConnectionFailsThePinnedKeyUntilReauthenticationTakesTheNewOne)
{
    const auto body = [](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
        // Its polls are answered each second: the one in flight when the key changes ends at once.
        service_test::backUpNow(appliance);
        if (::testing::Test::HasFailure()) {
            return;
        }
        const size_t logBefore = service_test::serviceLog().size();
        const auto logSince = [&] { return serviceLogSince(logBefore); };

        appliance.run("renew-key", "renewed");
        ASSERT_TRUE(palisor::testing::eventually([&] { return countOf(logSince(), kPollFailed) > 0; }, kFifthFailure))
            << logSince();
        const uint64_t servedPolls = appliance.count(kServedPolls);
        ASSERT_TRUE(palisor::testing::eventually([&] { return countOf(logSince(), kPollFailed) >= 5; }, kFifthFailure))
            << logSince();
        EXPECT_NE(logSince().find(kPinRefused), std::string::npos) << logSince();
        const palisor::testing::CommandOutput away = cliStatus();
        EXPECT_NE(away.out.find(kDisconnected), std::string::npos) << away.out << away.err;
        EXPECT_EQ(appliance.count(kServedPolls), servedPolls) << "no poll got past the pinned key";
        EXPECT_EQ(logSince().find("Long poll reached the notify server again"), std::string::npos) << logSince();

        const std::string management = appliance.address("management");
        const palisor::testing::CommandOutput reauth =
            palisor::testing::runCommand({PALISOR_AGENT_CLI, "-m", "--reauth", "-a",
                                          management.substr(management.find("://") + 3), "-k", "connect-key-1", "-q"});
        ASSERT_EQ(reauth.status, 0) << reauth.out << reauth.err << "\nthe service's log:\n" << logSince();
        ASSERT_TRUE(palisor::testing::eventually(
            [&] {
                const palisor::testing::CommandOutput connected = cliStatus();
                return connected.status == 0 && connected.out.find(kDisconnected) == std::string::npos;
            },
            kBackAgain))
            << cliStatus().out << "\nthe service's log:\n"
            << logSince();
        EXPECT_GT(appliance.count(kServedPolls), servedPolls) << "the service polls with the new key";
        service_test::backUpNowFromTheAppliance(host, appliance, stored);
    };
    service_test::backUpTheSystemDisk(body);
}

} // namespace
