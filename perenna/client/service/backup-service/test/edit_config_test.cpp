// The administrator's configuration file at its fixed path, in a private mount namespace: which files are used, the
// preferred-address update against the management stand-in, the retries of a failing login and the ".bak" left
// behind.
#include "edit_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orvik/utility"
#include "palisor/testing/connect_proxy.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/sleep_recorder.h"
#include "records/json_text.h"
#include "support/registration_fixture.h"

namespace {

using palisor::testing::RegistrationFixture;
constexpr const char* kConnectionTestPath = "/agent-backup/v1/connection/test";
const std::string kBackup = std::string(kAgentConfigFile) + ".bak";

class EditConfigTest : public RegistrationFixture {
protected:
    static void writeConfig(const std::string& text, mode_t mode = 0600)
    {
        palisor::testing::writeFile(kAgentConfigFile, text);
        ASSERT_EQ(::chmod(kAgentConfigFile, mode), 0);
    }
    static mode_t modeOf(const std::string& path)
    {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
    void storeConnection()
    {
        ConnectionInfo connection;
        connection.device_id = 7;
        connection.dp_name = "dp-1";
        connection.dp_ip = "127.0.0.9:1";
        ProxyInfo proxy;
        proxy.use_proxy = true;
        proxy.url = "old-proxy.example";
        proxy.port = 8080;
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxy), 0);
        ASSERT_EQ(Cache::KVService::getInstance().set(CacheKey::DataPlanePublicKey, rest.publicKeyPin()), 0);
        ASSERT_EQ(Cache::KVService::getInstance().set(CacheKey::DataPlaneIpList, R"({"data_ips":["10.0.0.1"]})"), 0);
    }
};

TEST_F(EditConfigTest, PreferredAddressesMoveTheStoredConnectionAndTheFileIsKeptPrivately)
{
    rest.setStanding("GET", kConnectionTestPath, Rest::json(Json::Value(Json::objectValue)));
    palisor::testing::runInPrivateMounts({"/usr/local/etc"}, [&] {
        const std::string preferred = "127.0.0.2:1, " + address();
        writeConfig("prefer_ips = " + preferred + "\n", 0644);
        EXPECT_EQ(EditConfig(), -1);
        EXPECT_TRUE(capturedLog.contains("EditConfig: not connected, cannot update preferred_ips only")) << log();
        EXPECT_TRUE(std::filesystem::exists(kAgentConfigFile)) << "kept for the next start";

        storeConnection();
        ASSERT_EQ(EditConfig(), 0) << log();
        EXPECT_FALSE(std::filesystem::exists(kAgentConfigFile));
        EXPECT_EQ(modeOf(kBackup), 0600u) << "the applied file holds the connection key";
        EXPECT_EQ(Vyre::ApiService::instance().getServiceUrl(), address());
        const ConnectionInfo connection = storedConnection();
        EXPECT_EQ(connection.dp_ip, address());
        EXPECT_EQ(connection.device_id, 7u);
        const Json::Value list = parseJson(kvText(CacheKey::DataPlaneIpList));
        EXPECT_EQ(list["data_ips"][0], "10.0.0.1");
        ASSERT_EQ(list["prefer_ips"].size(), 2u);
        EXPECT_EQ(list["prefer_ips"][1], address());
        EXPECT_EQ(kvText(CacheKey::ProxyInfo).find("old-proxy"), std::string::npos) << "the file's proxy: none";
        EXPECT_EQ(EditConfig(), -1) << "applied once";
    });
}

TEST_F(EditConfigTest, TheFilesConnectKeyLogsInAndCreatesAMassDeployedDevice)
{
    rest.serveApplianceLogin();
    rest.serveDeviceRoutes(Rest::DeviceAccount{});
    palisor::testing::runInPrivateMounts({"/usr/local/etc"}, [&] {
        // A real proxy on loopback: the login goes through it, whatever proxy settings the environment holds. Started
        // in this child, after the fork: a thread just starting when the child is forked can hold an allocator lock.
        const palisor::testing::ConnectProxy proxyServer({{"HTTP/1.1 200 Connection established\r\n\r\n"}, true});
        writeConfig("krn_address = " + address() + "\nconnect_key = connect-key-1\nproxy_addr = 127.0.0.1\n" +
                    "proxy_port = " + std::to_string(proxyServer.port()) +
                    "\nproxy_username = user\nproxy_password = proxy-secret\n");
        for (const char* name :
             {"no_proxy", "NO_PROXY", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name); // in this child only
        }
        ASSERT_EQ(EditConfig(), 0) << log();
        EXPECT_EQ(modeOf(kBackup), 0600u);
        EXPECT_FALSE(std::filesystem::exists(kAgentConfigFile));
        EXPECT_EQ(kvText(CacheKey::MassDeploy), "1");
        EXPECT_EQ(storedConnection().device_id, 7u);
        ConnectionInfo connection;
        ProxyInfo proxy;
        ASSERT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), 0);
        EXPECT_TRUE(proxy.use_proxy);
        EXPECT_EQ(proxy.url, "127.0.0.1");
        EXPECT_EQ(proxy.port, proxyServer.port());
        EXPECT_EQ(proxy.password, "proxy-secret");
        EXPECT_FALSE(capturedLog.contains("proxy-secret")) << log();
        EXPECT_FALSE(capturedLog.contains("connect-key-1")) << log();
        const std::vector<std::string> tunnels = proxyServer.requests();
        ASSERT_FALSE(tunnels.empty()) << "the login and the device creation go through the file's proxy";
        for (const std::string& request : tunnels) {
            EXPECT_EQ(request.rfind("CONNECT " + address() + " ", 0), 0u) << request;
            EXPECT_NE(request.find("Proxy-Authorization: Basic dXNlcjpwcm94eS1zZWNyZXQ="), std::string::npos)
                << "user:proxy-secret";
        }
    });
}

TEST_F(EditConfigTest, OnlyARootFileThatOthersCannotChangeIsUsed)
{
    palisor::testing::runInPrivateMounts({"/usr/local/etc"}, [&] {
        storeConnection();
        const std::string text = "prefer_ips = " + address() + "\n";
        struct Case {
            const char* name;
            std::function<void()> prepare;
        };
        const Case cases[] = {
            {"writable by others", [&] { writeConfig(text, 0666); }},
            {"writable by the group", [&] { writeConfig(text, 0620); }},
            {"owned by another user",
             [&] {
                 writeConfig(text);
                 ASSERT_EQ(
                     ::chown(kAgentConfigFile, palisor::testing::kUnprivilegedId, palisor::testing::kUnprivilegedId),
                     0);
             }},
            {"a link to a root file",
             [&] {
                 palisor::testing::writeFile(dir / "elsewhere", text);
                 ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), kAgentConfigFile), 0);
             }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::filesystem::remove(kAgentConfigFile);
            c.prepare();
            EXPECT_EQ(EditConfig(), -1);
            EXPECT_TRUE(std::filesystem::is_symlink(kAgentConfigFile) || std::filesystem::exists(kAgentConfigFile));
            EXPECT_FALSE(std::filesystem::exists(kBackup));
        }
        EXPECT_TRUE(rest.requestsTo("GET", kConnectionTestPath).empty());
        EXPECT_TRUE(capturedLog.contains("is not a regular file of root that only root may write")) << log();
    });
}

TEST_F(EditConfigTest, AFailingLoginIsTriedFiveTimesTenSecondsApartUnlessTheServiceStops)
{
    palisor::testing::runInPrivateMounts({"/usr/local/etc"}, [&] {
        writeConfig("krn_address = " + address() + "\nconnect_key = key-1\n");
        {
            const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
            EXPECT_EQ(EditConfig(), -1);
            EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>(4, 10'000'000u));
        }
        EXPECT_TRUE(capturedLog.contains("EditConfig: ksr_login attempt 4 failed, retrying in 10 seconds...")) << log();
        EXPECT_TRUE(capturedLog.contains("EditConfig: exceeded maximum retry attempts (5) for ksr_login")) << log();
        EXPECT_TRUE(std::filesystem::exists(kAgentConfigFile));
        EXPECT_FALSE(capturedLog.contains("key-1")) << log();

        BackupDataManager::getInstance().setStopRequested(true, 1);
        const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
        EXPECT_EQ(EditConfig(), -1);
        EXPECT_TRUE(sleeps.requested().empty()) << "a stop ends the wait at once";
        BackupDataManager::getInstance().setStopRequested(false, 0);
    });
}

TEST_F(EditConfigTest, ProxyPortsOutsideThePortRangeAreInvalid)
{
    palisor::testing::runInPrivateMounts({"/usr/local/etc"}, [&] {
        for (const char* port : {"", "0", "65536", "80a", "-1"}) {
            SCOPED_TRACE(port);
            writeConfig("krn_address = " + address() +
                        "\nconnect_key = k\nproxy_addr = proxy.example\nproxy_port = " + port + "\n");
            EXPECT_EQ(EditConfig(), -1);
            EXPECT_TRUE(capturedLog.contains(std::string("EditConfig: invalid proxy port '") + port + "'")) << log();
        }
        EXPECT_TRUE(rest.requests().empty());
    });
}

TEST(EditConfigLines, KeysValuesAndInvalidLines)
{
    Json::Value config(Json::objectValue);
    EXPECT_EQ(parseConfigLine("", config), 0);
    EXPECT_EQ(parseConfigLine("  a  =  b=c  ", config), 0);
    EXPECT_EQ(parseConfigLine("empty=", config), 0);
    EXPECT_EQ(parseConfigLine("t =\tx", config), 0);
    EXPECT_EQ(parseConfigLine("a = later", config), 0);
    EXPECT_EQ(getConfigString(config, "a"), "later");
    EXPECT_FALSE(config.isMember("empty"));
    EXPECT_EQ(getConfigString(config, "t"), "\tx") << "only blanks are trimmed";
    EXPECT_EQ(parseConfigLine("   ", config), -1);
    EXPECT_EQ(parseConfigLine(" = value", config), -1);
    EXPECT_EQ(getConfigString(config, "missing"), "");
    EXPECT_EQ(parseConfigFile("", config), -1);
}

} // namespace
