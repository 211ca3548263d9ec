#include "orvik/env_settings.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "orvik/env.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/util/sprintf.h"
#include "orvik/utility"

namespace orvik {

namespace {

using process::getBoolEnv;
using process::getOptionalEnv;
using process::setEnv;

constexpr const char* LoopbackHost = "localhost";
constexpr const char* AccountIdEnvKey = "ORVIK_ACCOUNT_ID";
constexpr const char* ServerRepositoryIdEnvKey = "ORVIK_SERVER_REPOSITORY_ID";
constexpr const char* VyreKeyServiceUrlEnvKey = "VYRE_KEY_SERVICE_URL";

std::string envOr(const char* name, const std::string& defaultValue)
{
    return getOptionalEnv(name).value_or(defaultValue);
}

struct RegionUrls {
    const char* region;
    const char* keyServiceUrl;
    const char* publicServiceUrl;
    const char* internalServiceUrl;
};

// Deployment values: one row per tier and zone; the development tier has no "tw" zone.
constexpr RegionUrls RegionTable[] = {
    {"dev-us", "https://key.us.vyre-dev.palisor-test.net", "https://backup.us.vyre-dev.palisor-test.net",
     "https://backup-internal.us.vyre-dev.palisor-test.net"},
    {"stage-us", "https://key.us.vyre-stage.palisor.net", "https://backup.us.vyre-stage.palisor.net",
     "https://backup-internal.us.vyre-stage.palisor.net"},
    {"us", "https://key.us.vyre.palisor.net", "https://backup.us.vyre.palisor.net",
     "https://backup-internal.us.vyre.palisor.net"},
    {"dev-eu", "https://key.eu.vyre-dev.palisor-test.net", "https://backup.eu.vyre-dev.palisor-test.net",
     "https://backup-internal.eu.vyre-dev.palisor-test.net"},
    {"stage-eu", "https://key.eu.vyre-stage.palisor.net", "https://backup.eu.vyre-stage.palisor.net",
     "https://backup-internal.eu.vyre-stage.palisor.net"},
    {"eu", "https://key.eu.vyre.palisor.net", "https://backup.eu.vyre.palisor.net",
     "https://backup-internal.eu.vyre.palisor.net"},
    {"stage-tw", "https://key.tw.vyre-stage.palisor.net", "https://backup.tw.vyre-stage.palisor.net",
     "https://backup-internal.tw.vyre-stage.palisor.net"},
    {"tw", "https://key.tw.vyre.palisor.net", "https://backup.tw.vyre.palisor.net",
     "https://backup-internal.tw.vyre.palisor.net"},
};

const RegionUrls& findRegion(const std::string& region)
{
    for (const auto& row : RegionTable) {
        if (region == row.region) {
            return row;
        }
    }
    ORVIK_THROW(exception::Exception, "unknown region: [%s]", region.c_str());
}

void setRegionUrls(const char* keyServiceUrl, const char* serviceUrl)
{
    setEnv(VyreKeyServiceUrlEnvKey, keyServiceUrl);
    setVyreServiceUrl(serviceUrl);
}

// HOSTNAME split at dashes; at least expectedTokenCounts parts or it is no StatefulSet pod name.
std::vector<std::string> get_parsed_hostname(size_t expectedTokenCounts)
{
    const std::string hostname = process::getRequiredEnv("HOSTNAME");
    auto parts = fmt::split(hostname, "-", true);
    if (parts.size() < expectedTokenCounts) {
        ORVIK_THROW(exception::InvalidArgument, "error: env HOSTNAME[%s] is not StatefulSet", hostname.c_str());
    }
    return parts;
}

} // namespace

threads::Mutex& environmentMutex()
{
    static threads::Mutex mutex;
    return mutex;
}

std::string getMagicAccountId()
{
    return "0";
}

Path getWorkingSpacePath()
{
    return Path(envOr("VYRE_WORKING_SPACE", "/opt/Zelmora/Palisor/data"));
}

Path getConfigPath()
{
    return getWorkingSpacePath().join("config.txt");
}

Path getLogDirPath()
{
    return getWorkingSpacePath().join("log");
}

Path getEnvPerennialBinPath()
{
    return Path(envOr("PERENNIAL_BIN_PATH", "/perennial_dedup_engine/bins"));
}

Path getSqliteDbRootPath()
{
    const auto value = getOptionalEnv(SqliteDbRootKey);
    return value ? Path(*value) : getDataVolumeRootPath();
}

Path getJobQueueSqliteDbRootPath()
{
    const auto value = getOptionalEnv(JobQueueSqliteDbRootKey);
    return value ? Path(*value) : getSqliteDbRootPath();
}

Path getTarnFastApiSocketPath()
{
    return Path(envOr("TARN_FAST_API_SOCKET_PATH", "/run/zelmscgi-fastapi.sock"));
}

Path getTarnTokenManagerSocketPath()
{
    return Path(envOr("TARN_TOKEN_MANAGER_SOCKET_PATH", "/tmp/zelmtokenmgr.sock"));
}

std::optional<uint64_t> getEnvJobQueueTimeout()
{
    const auto value = getOptionalEnv("JOB_QUEUE_TIMEOUT");
    return value ? std::optional<uint64_t>(fmt::to_uint64(*value)) : std::nullopt;
}

std::optional<int32_t> getEnvDbTransactionTimeoutMs()
{
    const auto value = getOptionalEnv("DB_TRANSACTION_TIMEOUT_MS");
    return value ? std::optional<int32_t>(fmt::to_int(*value)) : std::nullopt;
}

std::optional<std::string> tryGetEnvJobId()
{
    return getOptionalEnv(JobIdEnvKey);
}

uint64_t getEnvJobId()
{
    const auto value = tryGetEnvJobId();
    if (!value) {
        ORVIK_THROW(exception::Exception, "Env JobId is not set");
    }
    return fmt::to_uint64(*value);
}

std::string getAppName()
{
    return envOr("VYREAGENT_NAME", "VyreBackupAgent");
}

std::string getAppVersion()
{
    return envOr("VYREAGENT_VERSION", "0.0.0-0000");
}

std::string getBackupServerAddress()
{
    return envOr("BACKUP_SERVER_ADDRESS", LoopbackHost);
}

std::string getRestoreServerAddress()
{
    return envOr("RESTORE_SERVER_ADDRESS", LoopbackHost);
}

std::string getSystemLogServerAddress()
{
    return envOr("SYSTEM_LOG_SERVER_ADDRESS", "http://palisor-system-log:5511");
}

std::string getKsnSocketPath()
{
    return envOr("KSN_SOCKET_PATH", "/tmp/ksn_socket_path");
}

std::string getKsnShmPath()
{
    return envOr("KSN_SHM_PATH", "/tmp/ksn_shm");
}

std::string getDefaultGrpcPort()
{
    return envOr(DefaultGrpcPortEnvKey, "50051");
}

std::string getDefaultDataChannelPort()
{
    return envOr(DefaultDataChannelPortEnvKey, "50053");
}

std::string getDefaultNginxPort()
{
    return envOr(DefaultNginxPortEnvKey, "8443");
}

std::string getVyreTraefikGrpcPort()
{
    return envOr(VyreTraefikGrpcPortEnvKey, "80");
}

std::string getOvxServerAddress()
{
    return envOr(OvxServerAddressEnvKey, "palisor-console-api:8000");
}

std::optional<std::string> getVyreServiceUrl()
{
    return getOptionalEnv(VyreServiceUrlEnvKey);
}

std::string getDefaultAccount()
{
    return envOr(DefaultStorageKey, getMagicAccountId());
}

std::string getClientRequestDefaultAccount()
{
    return envOr(ExternalServiceDefaultAccountKey, getMagicAccountId());
}

bool isGrpcServerVerbose()
{
    return getBoolEnv("IS_GRPC_SERVER_VERBOSE", false);
}

bool isAccountOverwrite()
{
    return getBoolEnv("IS_ACCOUNT_OVERWRITE", true);
}

bool isVaultRepoMountCheckEnabled()
{
    return getBoolEnv(IsVaultMountCheckEnabledEnvKey, true);
}

bool repoIsTarnShare()
{
    return getBoolEnv("REPO_IS_TARN_SHARE", false);
}

ServiceLaunchMode getServiceLaunchMode()
{
    static constexpr std::pair<const char*, ServiceLaunchMode> Names[] = {
        {"VYRE_SOLO", ServiceLaunchMode::VYRE_SOLO}, {"KSL", ServiceLaunchMode::KSL},
        {"VYRE", ServiceLaunchMode::VYRE},           {"KSL_VAULT", ServiceLaunchMode::KSL_VAULT},
        {"KSN_COPY", ServiceLaunchMode::KSN_COPY},
    };
    const auto value = getOptionalEnv("SERVICE_LAUNCH_MODE");
    if (!value) {
        return ServiceLaunchMode::KSL;
    }
    for (const auto& [name, mode] : Names) {
        if (*value == name) {
            return mode;
        }
    }
    ORVIK_THROW(exception::InvalidArgument, "Unknown SERVICE_LAUNCH_MODE[%s]", value->c_str());
}

std::string getPodPrefixName()
{
    const auto parts = get_parsed_hostname(3);
    const size_t k = parts.size();
    return parts[k - 2] + "-" + parts[k - 1] + "@";
}

std::string getDeploymentPodPrefixName()
{
    const auto parts = get_parsed_hostname(5);
    const size_t k = parts.size();
    return parts[k - 4] + "-" + parts[k - 3] + "@";
}

std::string getPodReplicaName()
{
    const auto parts = get_parsed_hostname(5);
    return parts[parts.size() - 3];
}

std::string getHostPodName()
{
    const auto parts = get_parsed_hostname(5);
    return fmt::join(std::vector<std::string>(parts.begin(), parts.end() - 2), "-");
}

bool setVyreServiceUrl(const std::string& url)
{
    return setEnv(VyreServiceUrlEnvKey, url);
}

void setVyreUrlEnv(const std::string& region)
{
    const auto& row = findRegion(region);
    setRegionUrls(row.keyServiceUrl, row.publicServiceUrl);
}

void setVyreInternalUrlEnv(const std::string& region)
{
    const auto& row = findRegion(region);
    setRegionUrls(row.keyServiceUrl, row.internalServiceUrl);
}

std::optional<DedupResourceContext> getDedupResourceContext()
{
    const std::string accountId = process::getRequiredEnv(AccountIdEnvKey);
    const auto idText = getOptionalEnv(ServerRepositoryIdEnvKey);
    const auto serverRepositoryId = idText ? std::optional<uint64_t>(fmt::to_uint64(*idText)) : std::nullopt;
    return DedupResourceContext(accountId, serverRepositoryId);
}

std::map<std::string, std::string> getDedupResourceContextEnvMap(const DedupResourceContext& context)
{
    std::map<std::string, std::string> env{{AccountIdEnvKey, context.getAccountId()}};
    if (const auto& id = context.getServerRepositoryId()) {
        env.emplace(ServerRepositoryIdEnvKey, std::to_string(*id));
    }
    return env;
}

} // namespace orvik

namespace orvik::test {

bool setDefaultAccount(const std::string& account)
{
    return setEnv(DefaultStorageKey, account);
}

bool setDefaultGrpcPort(int port)
{
    return setEnv(DefaultGrpcPortEnvKey, util::sprintf("%d", port));
}

bool setDefaultDataChannelPort(int port)
{
    return setEnv(DefaultDataChannelPortEnvKey, util::sprintf("%d", port));
}

bool setDefaultNginxPort(int port)
{
    return setEnv(DefaultNginxPortEnvKey, util::sprintf("%d", port));
}

bool setOvxServerAddress(const std::string& address, int port)
{
    return setEnv(OvxServerAddressEnvKey, util::sprintf("%s:%d", address.c_str(), port));
}

void unsetServerAddressEnv()
{
    threads::MutexLock lock(environmentMutex());
    for (const char* name :
         {DefaultGrpcPortEnvKey, DefaultDataChannelPortEnvKey, DefaultNginxPortEnvKey, VyreServiceUrlEnvKey}) {
        ::unsetenv(name);
    }
}

} // namespace orvik::test
