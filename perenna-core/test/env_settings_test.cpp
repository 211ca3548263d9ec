#include "orvik/env_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvik/env.h"
#include "orvik/exception/exception"
#include "palisor/testing/environment.h"
#include "support/thrown.h"

namespace {

using core_test::reasonOf;

// Every variable these tests touch.
const std::vector<std::string> kVariables = {
    "VYRE_WORKING_SPACE",
    "PERENNIAL_BIN_PATH",
    "JOB_QUEUE_TIMEOUT",
    "DB_TRANSACTION_TIMEOUT_MS",
    "VYREAGENT_NAME",
    "VYREAGENT_VERSION",
    "SQLITE_DB_ROOT",
    "JOB_QUEUE_SQLITE_DB_ROOT",
    "ORVIK_JOB_ID",
    "BACKUP_SERVER_ADDRESS",
    "RESTORE_SERVER_ADDRESS",
    "SYSTEM_LOG_SERVER_ADDRESS",
    "KSN_SOCKET_PATH",
    "KSN_SHM_PATH",
    "TARN_FAST_API_SOCKET_PATH",
    "TARN_TOKEN_MANAGER_SOCKET_PATH",
    "IS_GRPC_SERVER_VERBOSE",
    "IS_ACCOUNT_OVERWRITE",
    "IS_VAULT_MOUNT_CHECK",
    "REPO_IS_TARN_SHARE",
    "DEFAULT_GRPC_PORT",
    "DEFAULT_DATA_CHANNEL_PORT",
    "DEFAULT_NGINX_PORT",
    "VYRE_TRAEFIK_GRPC_PORT",
    "OVX_SERVER_ADDRESS",
    "VYRESERVICE_URL",
    "VYRE_KEY_SERVICE_URL",
    "DEFAULT_STORAGE",
    "EXTERNAL_SERVICE_DEFAULT_ACCOUNT",
    "SERVICE_LAUNCH_MODE",
    "HOSTNAME",
};

// Runs body in a forked child with all of kVariables unset, so no change reaches other tests.
void inCleanEnvironment(const std::function<void()>& body)
{
    palisor::testing::runInEnvironment(kVariables, {}, body);
}

void set(const std::string& name, const std::string& value)
{
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::optional<std::string> get(const std::string& name)
{
    const char* value = ::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(EnvSettingsTest, TextSettingsFollowTheirVariableOnEveryCall)
{
    inCleanEnvironment([] {
        struct Case {
            std::function<std::string()> getter;
            std::string variable;
            std::string defaultValue;
        };
        const std::vector<Case> cases = {
            {[] { return orvik::getWorkingSpacePath().str(); }, "VYRE_WORKING_SPACE", "/opt/Zelmora/Palisor/data"},
            {[] { return orvik::getEnvPerennialBinPath().str(); }, "PERENNIAL_BIN_PATH",
             "/perennial_dedup_engine/bins"},
            {[] { return orvik::getSqliteDbRootPath().str(); }, "SQLITE_DB_ROOT", "/pv"},
            {[] { return orvik::getTarnFastApiSocketPath().str(); }, "TARN_FAST_API_SOCKET_PATH",
             "/run/zelmscgi-fastapi.sock"},
            {[] { return orvik::getTarnTokenManagerSocketPath().str(); }, "TARN_TOKEN_MANAGER_SOCKET_PATH",
             "/tmp/zelmtokenmgr.sock"},
            {orvik::getAppName, "VYREAGENT_NAME", "VyreBackupAgent"},
            {orvik::getAppVersion, "VYREAGENT_VERSION", "0.0.0-0000"},
            {orvik::getBackupServerAddress, "BACKUP_SERVER_ADDRESS", "localhost"},
            {orvik::getRestoreServerAddress, "RESTORE_SERVER_ADDRESS", "localhost"},
            {orvik::getKsnSocketPath, "KSN_SOCKET_PATH", "/tmp/ksn_socket_path"},
            {orvik::getKsnShmPath, "KSN_SHM_PATH", "/tmp/ksn_shm"},
            {orvik::getDefaultGrpcPort, "DEFAULT_GRPC_PORT", "50051"},
            {orvik::getDefaultDataChannelPort, "DEFAULT_DATA_CHANNEL_PORT", "50053"},
            {orvik::getDefaultNginxPort, "DEFAULT_NGINX_PORT", "8443"},
            {orvik::getVyreTraefikGrpcPort, "VYRE_TRAEFIK_GRPC_PORT", "80"},
            {orvik::getDefaultAccount, "DEFAULT_STORAGE", orvik::getMagicAccountId()},
            {orvik::getClientRequestDefaultAccount, "EXTERNAL_SERVICE_DEFAULT_ACCOUNT", "0"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.variable);
            EXPECT_EQ(c.getter(), c.defaultValue);
            set(c.variable, "");
            EXPECT_EQ(c.getter(), "");
            set(c.variable, "value-1");
            EXPECT_EQ(c.getter(), "value-1");
            set(c.variable, "value-2");
            EXPECT_EQ(c.getter(), "value-2");
        }
    });
}

TEST(EnvSettingsTest, DeploymentDefaultsKeepTheirSchemeAndPort)
{
    inCleanEnvironment([] {
        const std::string logServer = orvik::getSystemLogServerAddress();
        EXPECT_EQ(logServer.rfind("http://", 0), 0u) << logServer;
        EXPECT_EQ(logServer.substr(logServer.size() - 5), ":5511") << logServer;
        const std::string console = orvik::getOvxServerAddress();
        EXPECT_EQ(console.substr(console.size() - 5), ":8000") << console;
        set("OVX_SERVER_ADDRESS", "console:9000");
        EXPECT_EQ(orvik::getOvxServerAddress(), "console:9000");
    });
}

TEST(EnvSettingsTest, DerivedPathsFollowTheirRoot)
{
    inCleanEnvironment([] {
        EXPECT_EQ(orvik::getConfigPath().str(), "/opt/Zelmora/Palisor/data/config.txt");
        set("VYRE_WORKING_SPACE", "/srv/ws");
        EXPECT_EQ(orvik::getConfigPath().str(), "/srv/ws/config.txt");
        EXPECT_EQ(orvik::getLogDirPath().str(), "/srv/ws/log");

        EXPECT_EQ(orvik::getJobQueueSqliteDbRootPath().str(), "/pv");
        set("SQLITE_DB_ROOT", "/data/db");
        EXPECT_EQ(orvik::getJobQueueSqliteDbRootPath().str(), "/data/db");
        set("JOB_QUEUE_SQLITE_DB_ROOT", "/data/jq");
        EXPECT_EQ(orvik::getJobQueueSqliteDbRootPath().str(), "/data/jq");
    });
}

TEST(EnvSettingsTest, NumbersAreConvertedStrictlyWhenSet)
{
    inCleanEnvironment([] {
        EXPECT_EQ(orvik::getEnvJobQueueTimeout(), std::nullopt);
        set("JOB_QUEUE_TIMEOUT", "30");
        EXPECT_EQ(orvik::getEnvJobQueueTimeout(), std::optional<uint64_t>(30));
        set("JOB_QUEUE_TIMEOUT", "18446744073709551615");
        EXPECT_EQ(orvik::getEnvJobQueueTimeout(), std::optional<uint64_t>(UINT64_MAX));

        EXPECT_EQ(orvik::getEnvDbTransactionTimeoutMs(), std::nullopt);
        set("DB_TRANSACTION_TIMEOUT_MS", "-250");
        EXPECT_EQ(orvik::getEnvDbTransactionTimeoutMs(), std::optional<int32_t>(-250));

        EXPECT_EQ(orvik::tryGetEnvJobId(), std::nullopt);
        EXPECT_EQ(reasonOf<orvik::exception::Exception>([] { orvik::getEnvJobId(); }), "Env JobId is not set");
        set("ORVIK_JOB_ID", "77");
        EXPECT_EQ(orvik::getEnvJobId(), 77u);

        struct Malformed {
            std::string variable;
            std::string value;
            std::function<void()> read;
        };
        const std::vector<Malformed> malformed = {
            {"JOB_QUEUE_TIMEOUT", "30s", [] { orvik::getEnvJobQueueTimeout(); }},
            {"JOB_QUEUE_TIMEOUT", "", [] { orvik::getEnvJobQueueTimeout(); }},
            {"JOB_QUEUE_TIMEOUT", "18446744073709551616", [] { orvik::getEnvJobQueueTimeout(); }},
            {"DB_TRANSACTION_TIMEOUT_MS", "2147483648", [] { orvik::getEnvDbTransactionTimeoutMs(); }},
            {"DB_TRANSACTION_TIMEOUT_MS", "1.5", [] { orvik::getEnvDbTransactionTimeoutMs(); }},
            {"ORVIK_JOB_ID", "job-7", [] { orvik::getEnvJobId(); }},
        };
        for (const auto& m : malformed) {
            set(m.variable, m.value);
            EXPECT_THROW(m.read(), orvik::exception::InvalidArgument) << m.variable << "=" << m.value;
        }
        EXPECT_EQ(orvik::tryGetEnvJobId(), std::optional<std::string>("job-7"));
    });
}

TEST(EnvSettingsTest, SwitchesAcceptTrueOrFalseInAnyCase)
{
    inCleanEnvironment([] {
        struct Case {
            std::function<bool()> getter;
            std::string variable;
            bool defaultValue;
        };
        const std::vector<Case> cases = {
            {orvik::isGrpcServerVerbose, "IS_GRPC_SERVER_VERBOSE", false},
            {orvik::isAccountOverwrite, "IS_ACCOUNT_OVERWRITE", true},
            {orvik::isVaultRepoMountCheckEnabled, "IS_VAULT_MOUNT_CHECK", true},
            {orvik::repoIsTarnShare, "REPO_IS_TARN_SHARE", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.variable);
            EXPECT_EQ(c.getter(), c.defaultValue);
            set(c.variable, "FALSE");
            EXPECT_FALSE(c.getter());
            set(c.variable, "True");
            EXPECT_TRUE(c.getter());
            set(c.variable, "0");
            EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>([&] { c.getter(); }), "invalid bool string[0]");
        }
    });
}

TEST(EnvSettingsTest, LaunchModeNamesAreMatchedExactly)
{
    inCleanEnvironment([] {
        EXPECT_EQ(orvik::getServiceLaunchMode(), orvik::ServiceLaunchMode::KSL);
        const std::vector<std::pair<std::string, orvik::ServiceLaunchMode>> names = {
            {"VYRE", orvik::ServiceLaunchMode::VYRE},         {"VYRE_SOLO", orvik::ServiceLaunchMode::VYRE_SOLO},
            {"KSL", orvik::ServiceLaunchMode::KSL},           {"KSL_VAULT", orvik::ServiceLaunchMode::KSL_VAULT},
            {"KSN_COPY", orvik::ServiceLaunchMode::KSN_COPY},
        };
        for (const auto& [text, mode] : names) {
            set("SERVICE_LAUNCH_MODE", text);
            EXPECT_EQ(orvik::getServiceLaunchMode(), mode) << text;
        }
        EXPECT_EQ(static_cast<int>(orvik::ServiceLaunchMode::KSN_COPY), 4);
        for (const std::string bad : {"ksl", "", "KSL "}) {
            set("SERVICE_LAUNCH_MODE", bad);
            EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>([] { orvik::getServiceLaunchMode(); }),
                      "Unknown SERVICE_LAUNCH_MODE[" + bad + "]");
        }
    });
}

TEST(EnvSettingsTest, PodIdentityComesFromTheHostName)
{
    inCleanEnvironment([] {
        EXPECT_THROW(orvik::getPodPrefixName(), orvik::exception::NotFound);

        set("HOSTNAME", "a-b-c-d-e");
        EXPECT_EQ(orvik::getPodPrefixName(), "d-e@");
        EXPECT_EQ(orvik::getDeploymentPodPrefixName(), "b-c@");
        EXPECT_EQ(orvik::getPodReplicaName(), "c");
        EXPECT_EQ(orvik::getHostPodName(), "a-b-c");

        set("HOSTNAME", "a-b-0");
        EXPECT_EQ(orvik::getPodPrefixName(), "b-0@");
        set("HOSTNAME", "a--b-0");
        EXPECT_EQ(orvik::getPodPrefixName(), "b-0@");
        EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>([] { orvik::getHostPodName(); }),
                  "error: env HOSTNAME[a--b-0] is not StatefulSet");

        set("HOSTNAME", "svc-0");
        EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>([] { orvik::getPodPrefixName(); }),
                  "error: env HOSTNAME[svc-0] is not StatefulSet");
    });
}

TEST(EnvSettingsTest, RegionsSetBothServiceUrls)
{
    inCleanEnvironment([] {
        const std::vector<std::string> regions = {"dev-us",   "stage-us", "us",       "dev-eu",
                                                  "stage-eu", "eu",       "stage-tw", "tw"};
        std::set<std::string> seen;
        for (const auto& region : regions) {
            SCOPED_TRACE(region);
            orvik::setVyreUrlEnv(region);
            const auto key = get("VYRE_KEY_SERVICE_URL");
            const auto publicUrl = orvik::getVyreServiceUrl();
            orvik::setVyreInternalUrlEnv(region);
            const auto internalUrl = orvik::getVyreServiceUrl();
            ASSERT_TRUE(key && publicUrl && internalUrl);
            EXPECT_EQ(get("VYRE_KEY_SERVICE_URL"), key);
            EXPECT_NE(*publicUrl, *internalUrl);
            for (const auto& url : {*key, *publicUrl, *internalUrl}) {
                EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
                EXPECT_TRUE(seen.insert(url).second) << "shared by two regions: " << url;
            }
        }

        orvik::setVyreUrlEnv("eu");
        const auto euKey = get("VYRE_KEY_SERVICE_URL");
        const auto euService = orvik::getVyreServiceUrl();
        for (const std::string unknown : {"dev-tw", "EU", ""}) {
            EXPECT_EQ(reasonOf<orvik::exception::Exception>([&] { orvik::setVyreInternalUrlEnv(unknown); }),
                      "unknown region: [" + unknown + "]");
            EXPECT_EQ(get("VYRE_KEY_SERVICE_URL"), euKey);
            EXPECT_EQ(orvik::getVyreServiceUrl(), euService);
        }
    });
}

TEST(EnvSettingsTest, OverrideSettersAndTheirReset)
{
    inCleanEnvironment([] {
        EXPECT_TRUE(orvik::setVyreServiceUrl("https://svc"));
        EXPECT_EQ(orvik::getVyreServiceUrl(), std::optional<std::string>("https://svc"));
        EXPECT_TRUE(orvik::test::setDefaultAccount("acct"));
        EXPECT_TRUE(orvik::test::setDefaultGrpcPort(6000));
        EXPECT_TRUE(orvik::test::setDefaultDataChannelPort(-1));
        EXPECT_TRUE(orvik::test::setDefaultNginxPort(443));
        EXPECT_TRUE(orvik::test::setOvxServerAddress("console", 8001));
        EXPECT_EQ(orvik::getDefaultAccount(), "acct");
        EXPECT_EQ(orvik::getDefaultGrpcPort(), "6000");
        EXPECT_EQ(orvik::getDefaultDataChannelPort(), "-1");
        EXPECT_EQ(orvik::getDefaultNginxPort(), "443");
        EXPECT_EQ(orvik::getOvxServerAddress(), "console:8001");

        orvik::test::unsetServerAddressEnv();
        for (const std::string name :
             {"DEFAULT_GRPC_PORT", "DEFAULT_DATA_CHANNEL_PORT", "DEFAULT_NGINX_PORT", "VYRESERVICE_URL"}) {
            EXPECT_EQ(get(name), std::nullopt) << name;
        }
        EXPECT_EQ(orvik::getOvxServerAddress(), "console:8001");
        EXPECT_EQ(orvik::getDefaultAccount(), "acct");
    });
}

TEST(EnvSettingsTest, AnUnchangedValueIsNotWrittenAgain)
{
    inCleanEnvironment([] {
        EXPECT_TRUE(orvik::process::setEnvWhenChanged("DEFAULT_NGINX_PORT", "9443"));
        const char* first = ::getenv("DEFAULT_NGINX_PORT");
        ASSERT_NE(first, nullptr);
        // setenv puts a new string in place; the same value leaves the one readers may hold.
        EXPECT_TRUE(orvik::process::setEnvWhenChanged("DEFAULT_NGINX_PORT", "9443"));
        EXPECT_EQ(::getenv("DEFAULT_NGINX_PORT"), first);
        EXPECT_TRUE(orvik::process::setEnvWhenChanged("DEFAULT_NGINX_PORT", "8443"));
        EXPECT_EQ(get("DEFAULT_NGINX_PORT"), std::optional<std::string>("8443"));
        EXPECT_TRUE(orvik::process::setEnv("DEFAULT_NGINX_PORT", ""));
        EXPECT_EQ(orvik::process::getOptionalEnv("DEFAULT_NGINX_PORT"), std::optional<std::string>(""));
    });
}

} // namespace
