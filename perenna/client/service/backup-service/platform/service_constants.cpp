#include "platform/service_constants.h"

#include <initializer_list>

#include "perenna-client/cache/cache_keys.h"

namespace KvKey {
namespace {

// The keys that local clean-up empties and logout keeps alike, in their order at the head of both groups.
const std::vector<std::string> kSessionKeys = {
    CacheKey::BackedUp,
    CacheKey::NativeLogin,
    CacheKey::MassDeploy,
    CacheKey::Connection,
    CacheKey::ProxyInfo,
    CacheKey::ServerNextBackupTime,
    CacheKey::NextBackupTimeOffset,
    CacheKey::LastBootTime,
    CacheKey::LastPanicTimestamp,
    CacheKey::LastBackupTime,
    CacheKey::LastBackupStatus,
    CacheKey::AbnormallyExitTimes,
};

std::vector<std::string> sessionKeysAnd(std::initializer_list<const char*> more)
{
    std::vector<std::string> keys = kSessionKeys;
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

} // namespace

// Built after the list above: one translation unit initialises in order of definition.
const std::vector<std::string> CLEANED_BY_LOCAL_CLEANUP =
    sessionKeysAnd({CacheKey::Bandwidth, CacheKey::TaskNextBackupInfo, CacheKey::DeviceUuid});
const std::vector<std::string> KEPT_BY_LOGOUT = sessionKeysAnd(
    {CacheKey::TaskNextBackupInfo, CacheKey::DeviceUuid, CacheKey::DataPlanePublicKey, CacheKey::JwtToken});
} // namespace KvKey

namespace AgentTokenMember {
const std::string OVX_NAME = "OVXName";
const std::string DP_NAME = "DPName";
const std::string PLAN_NAME = "PlanName";
const std::string WORKLOAD_TYPE = "WorkloadType";
const std::string PUBLIC_KEY = "PublicKey";
const std::string TASK = "Task";
const std::string INTERFACES = "Interfaces";
const std::string EXTERNAL_ACCESS = "ExternalAccess";
const std::string EXTERNAL_DATA_TRANSFER_PORT = "ExternalDataTransferPort";
const std::string CONTROLLER_UTC_OFFSET = "ControllerUtcOffset";
const std::string DP_IP_LIST = "dp_ip_list";
const std::string OOB_INTERFACE = "eth99";
const std::string PREFER_IPS = "prefer_ips";
} // namespace AgentTokenMember
