// A fresh install whose first connect fails: the real install helper stores the install configuration's proxy and
// tries an appliance that does not answer. After the real palisor-agent-service restarts, the service is still not
// connected, the real command-line client connects it to the loopback appliance without --reauth, and it backs up as
// the device the appliance made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "palisor/testing/command.h"
#include "records/json_text.h"
#include "support/service_daemon_host.h"
#include "support/service_log.h"

namespace {

using service_test::ApplianceProgram;
using service_test::ServiceHost;
using service_test::serviceLog;

// Nothing listens on port 1 of loopback: each connection there is refused at once.
constexpr const char* kNoAppliance = "127.0.0.1:1";

void failTheFirstConnectThenConnect(ServiceHost& host, ApplianceProgram& appliance)
{
    service_test::writeInstallConfig(std::string("connect_key=connect-key-1\nkrn_address=") + kNoAppliance +
                                     "\nssl_allow_untrust=true\nproxy_address=127.0.0.1\nproxy_port=1\n");
    // The helper reports to the system log only; what it left is asked of the service.
    const palisor::testing::CommandOutput helper = palisor::testing::runCommand({PALISOR_INSTALL_HELPER, "autologin"});
    ASSERT_EQ(helper.status, 0) << helper.err;
    const Json::Value proxy = service_test::askJson(parseJson(R"({"action": "get_proxy"})"));
    EXPECT_EQ(proxy["use_proxy"], true) << "the helper stored the proxy: " << jsonToString(proxy);
    EXPECT_EQ(proxy["port"], 1);
    EXPECT_NE(serviceLog().find("Failed to connect to 127.0.0.1 port 1"), std::string::npos)
        << "its login found no appliance; the service's log:\n"
        << serviceLog();

    // A reboot or an update restarts the service.
    ASSERT_EQ(host.stop(), 0);
    host.start();
    const palisor::testing::CommandOutput status = palisor::testing::runCommand({PALISOR_AGENT_CLI, "-s"});
    EXPECT_EQ(status.status, 5) << status.out << status.err;
    EXPECT_NE(status.err.find("Cannot connect to KRN."), std::string::npos) << status.out << status.err;

    const std::string management = appliance.address("management");
    const palisor::testing::CommandOutput connect = palisor::testing::runCommand(
        {PALISOR_AGENT_CLI, "-m", "-a", management.substr(management.find("://") + 3), "-k", "connect-key-1", "-q"});
    ASSERT_EQ(connect.status, 0) << connect.out << connect.err << "\nthe service's log:\n" << serviceLog();
}

TEST(FailedFirstConnect, AfterARestartTheServiceIsNotConnectedAndConnectsWithoutReauth)
{
    service_test::backUpTheSystemDiskConnectedBy(
        failTheFirstConnectThenConnect, [](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
            service_test::backUpNowFromTheAppliance(host, appliance, stored);
            for (const std::string& route : appliance.run("unrouted", "end")) {
                EXPECT_EQ(route.find("/device/0"), std::string::npos) << "asked for device 0: " << route;
            }
        });
}

} // namespace
