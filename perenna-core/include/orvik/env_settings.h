// The deployment settings of a process, read from its environment: paths, modes and limits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "orvik/path.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "orvik/threads/annotated_mutex.h"

// The deployment of a process as its environment describes it. Every getter reads the environment
// anew; a variable set to the empty text counts as set.
namespace orvik {

enum class ServiceLaunchMode : uint8_t {
    VYRE = 0,
    VYRE_SOLO = 1,
    KSL = 2,
    KSL_VAULT = 3,
    KSN_COPY = 4,
};

inline constexpr const char* SqliteDbRootKey = "SQLITE_DB_ROOT";
inline constexpr const char* JobQueueSqliteDbRootKey = "JOB_QUEUE_SQLITE_DB_ROOT";
inline constexpr const char* JobIdEnvKey = "ORVIK_JOB_ID";
inline constexpr const char* IsVaultMountCheckEnabledEnvKey = "IS_VAULT_MOUNT_CHECK";
inline constexpr const char* DefaultGrpcPortEnvKey = "DEFAULT_GRPC_PORT";
inline constexpr const char* DefaultDataChannelPortEnvKey = "DEFAULT_DATA_CHANNEL_PORT";
inline constexpr const char* DefaultNginxPortEnvKey = "DEFAULT_NGINX_PORT";
inline constexpr const char* VyreTraefikGrpcPortEnvKey = "VYRE_TRAEFIK_GRPC_PORT";
inline constexpr const char* OvxServerAddressEnvKey = "OVX_SERVER_ADDRESS";
inline constexpr const char* VyreServiceUrlEnvKey = "VYRESERVICE_URL";
inline constexpr const char* DefaultStorageKey = "DEFAULT_STORAGE";
inline constexpr const char* ExternalServiceDefaultAccountKey = "EXTERNAL_SERVICE_DEFAULT_ACCOUNT";

// Guards the process environment: held by every read and write of the variables through this library
// (orvik/env.h) and by the child launcher while it copies the environment. Never held across other work.
threads::Mutex& environmentMutex();

// The account id that stands for "no particular account".
std::string getMagicAccountId();

Path getWorkingSpacePath();
Path getConfigPath();
Path getLogDirPath();
Path getEnvPerennialBinPath();
Path getSqliteDbRootPath();
Path getJobQueueSqliteDbRootPath();
Path getTarnFastApiSocketPath();
Path getTarnTokenManagerSocketPath();

std::optional<uint64_t> getEnvJobQueueTimeout();
std::optional<int32_t> getEnvDbTransactionTimeoutMs();
std::optional<std::string> tryGetEnvJobId();
uint64_t getEnvJobId();

std::string getAppName();
std::string getAppVersion();
std::string getBackupServerAddress();
std::string getRestoreServerAddress();
std::string getSystemLogServerAddress();
std::string getKsnSocketPath();
std::string getKsnShmPath();
std::string getDefaultGrpcPort();
std::string getDefaultDataChannelPort();
std::string getDefaultNginxPort();
std::string getVyreTraefikGrpcPort();
std::string getOvxServerAddress();
std::optional<std::string> getVyreServiceUrl();
std::string getDefaultAccount();
std::string getClientRequestDefaultAccount();

bool isGrpcServerVerbose();
bool isAccountOverwrite();
bool isVaultRepoMountCheckEnabled();
bool repoIsTarnShare();

ServiceLaunchMode getServiceLaunchMode();

// Pod identity parsed from HOSTNAME ("<name>-<deployment>-<replica>-<ordinal parts>").
std::string getPodPrefixName();
std::string getDeploymentPodPrefixName();
std::string getPodReplicaName();
std::string getHostPodName();

// True when the environment was changed.
bool setVyreServiceUrl(const std::string& url);
// Point the cloud key service and backup service URLs at a region ("us", "stage-eu", ...).
void setVyreUrlEnv(const std::string& region);
void setVyreInternalUrlEnv(const std::string& region);

// The resource context handed down by the parent process; NotFound without ORVIK_ACCOUNT_ID.
std::optional<DedupResourceContext> getDedupResourceContext();
// The variables that carry `context` into a child's environment.
std::map<std::string, std::string> getDedupResourceContextEnvMap(const DedupResourceContext& context);

} // namespace orvik

namespace orvik::test {

bool setDefaultAccount(const std::string& account);
bool setDefaultGrpcPort(int port);
bool setDefaultDataChannelPort(int port);
bool setDefaultNginxPort(int port);
bool setOvxServerAddress(const std::string& address, int port);
// Removes the port variables and VYRESERVICE_URL; OVX_SERVER_ADDRESS and DEFAULT_STORAGE stay.
void unsetServerAddressEnv();

} // namespace orvik::test
