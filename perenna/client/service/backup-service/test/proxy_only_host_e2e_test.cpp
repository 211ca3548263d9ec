// A host whose only way to the appliance is an HTTP proxy, with the real programs: the real palisor-agent-service,
// connected with the proxy in its login as the command-line client connects it, backs up the presented system disk on
// the appliance's backup-now, every call and the backup stream going through the proxy, and the stored version is
// restored by the agent library's restore reader through the same proxy; and the real install helper
// logs a fresh agent in through the proxy that its install configuration names. The appliance program runs in a
// network of its own that only the proxy's tunnels reach (ProxyOnlyHost).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "palisor/testing/command.h"
#include "palisor/testing/dev_log.h"
#include "palisor/testing/loopback_management_rest.h"
#include "records/json_text.h"
#include "state/backup_data_manager.h"
#include "support/proxy_only_host.h"
#include "support/service_daemon_host.h"
#include "support/service_log.h"

namespace {

using palisor::testing::LoopbackManagementRest;
using service_test::ApplianceProgram;
using service_test::askJson;
using service_test::backUpNowFromTheAppliance;
using service_test::ProxyOnlyHost;
using service_test::ServiceHost;
using service_test::serviceLog;

constexpr const char* kConnectionTests = "requests GET /agent-backup/v1/connection/test";

int serviceStatus()
{
    return askJson(parseJson(R"({"action": "get_status"})"))["status"].asInt();
}

struct ProxyCase {
    const char* name;
    std::optional<ProxyOnlyHost::Login> login;
};

void PrintTo(const ProxyCase& row, std::ostream* out)
{
    *out << row.name;
}

const auto kProxyCases = ::testing::Values(ProxyCase{"OpenProxy", std::nullopt},
                                           ProxyCase{"ProxyAskingForALogin", ProxyOnlyHost::Login{"deployer", "p:w"}});

std::string rowName(const ::testing::TestParamInfo<ProxyCase>& row)
{
    return row.param.name;
}

class BackupThroughTheStoredProxy : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(BackupThroughTheStoredProxy, TheBackupNowsConnectionTestCallsAndStreamGoThroughIt)
{
    const ProxyCase& row = GetParam();
    service_test::backUpTheSystemDiskThroughAProxy(
        [&] { return std::make_unique<ProxyOnlyHost>(row.login); },
        [](ServiceHost& host, ApplianceProgram& appliance, const ProxyOnlyHost& proxyOnly, std::string& stored) {
            backUpNowFromTheAppliance(host, appliance, stored);
            EXPECT_GT(proxyOnly.tunnelsTo(appliance.address("management")), 0u) << proxyOnly.requests();
            EXPECT_GT(proxyOnly.tunnelsTo(appliance.address("backup")), 0u)
                << "the backup's data went through the proxy:\n"
                << proxyOnly.requests();
        });
}

INSTANTIATE_TEST_SUITE_P(Rows, BackupThroughTheStoredProxy, kProxyCases, rowName);

TEST(BackupWithoutAProxy, WithNoProxyStoredTheConnectionTestGoesDirect)
{
    service_test::backUpTheSystemDisk(backUpNowFromTheAppliance);
}

// The install configuration of a mass deployment behind the proxy.
void writeInstallConfig(const ApplianceProgram& appliance, const ProxyOnlyHost& proxyOnly)
{
    const std::string management = appliance.address("management");
    std::string config =
        "connect_key=connect-key-1\nkrn_address=" + management.substr(management.find("://") + 3) +
        "\nssl_allow_untrust=true\nproxy_address=127.0.0.1\nproxy_port=" + std::to_string(proxyOnly.port()) + "\n";
    if (proxyOnly.login()) {
        config +=
            "proxy_username=" + proxyOnly.login()->user + "\nproxy_password=" + proxyOnly.login()->password + "\n";
    }
    service_test::writeInstallConfig(config);
}

class InstallHelperThroughTheConfiguredProxy : public ::testing::TestWithParam<ProxyCase> {};

// The helper stores the proxy, then logs in and creates the device: the key check, the login's connection test and
// the device creation go through the configured proxy, with its login when the proxy asks for one, and the agent
// ends connected with that proxy stored.
TEST_P(InstallHelperThroughTheConfiguredProxy, ConnectsTheAgent)
{
    const ProxyCase& row = GetParam();
    palisor::testing::runWithPrivateSystemLog(service_test::kServicePaths, [&](const palisor::testing::DevLog& log) {
        // The daemon and the test's own calls to it log while the test waits for the helper.
        log.keepReading();
        const ProxyOnlyHost proxyOnly(row.login);
        const std::unique_ptr<ApplianceProgram> appliance = proxyOnly.startAppliance("/tmp/appliance");
        ServiceHost host;
        host.start();
        writeInstallConfig(*appliance, proxyOnly);

        const palisor::testing::CommandOutput run = palisor::testing::runCommand({PALISOR_INSTALL_HELPER, "autologin"});
        std::string helperLog;
        for (const palisor::testing::DevLog::Line& line : log.drain()) {
            helperLog += line.text + "\n";
        }
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(serviceStatus(), kStatusIdle) << "connected; the helper's log:\n"
                                                << helperLog << "the service's log:\n"
                                                << serviceLog();
        EXPECT_EQ(appliance->count(std::string("requests POST ") + LoopbackManagementRest::ConnectKeyPath), 1u)
            << "the key check reached the appliance";
        EXPECT_GE(appliance->count(kConnectionTests), 1u) << "so did the login's connection test";
        EXPECT_EQ(appliance->count(std::string("requests POST ") + LoopbackManagementRest::DevicePath), 1u);
        // Each call opens a tunnel of its own: the key check, the connection test and the device creation at least.
        EXPECT_GE(proxyOnly.tunnelsTo(appliance->address("management")), 3u) << proxyOnly.requests();

        const Json::Value stored = askJson(parseJson(R"({"action": "get_proxy"})"));
        EXPECT_EQ(stored["use_proxy"], true) << jsonToString(stored);
        EXPECT_EQ(stored["url"], "127.0.0.1");
        EXPECT_EQ(stored["port"], proxyOnly.port());
        EXPECT_EQ(stored["active_auth"], row.login.has_value());
        EXPECT_EQ(stored["username"], row.login ? row.login->user : "");
        EXPECT_EQ(host.stop(), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, InstallHelperThroughTheConfiguredProxy, kProxyCases, rowName);

} // namespace
