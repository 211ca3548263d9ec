#include "platform/service_constants.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace KvKey {
const std::string CONNECTION = "connection";
const std::string PROXY_INFO = "proxy_info";
const std::string DEVICE_UUID = "device_uuid";
const std::string JWT_TOKEN = "jwt_token";
const std::string DP_PUB_KEY = "dp_pub_key";
const std::string DP_IP_LIST = "dp_ip_list";
const std::string MASS_DEPLOY = "mass_deploy";
const std::string NATIVE_LOGIN = "native_login";
const std::string ACCOUNT = "account";
const std::string BACKED_UP = "backed_up";
const std::string BANDWIDTH = "bandwidth";
const std::string LAST_BACKUP_TIME = "last_backup_time";
const std::string LAST_BACKUP_STATUS = "last_backup_status";
const std::string LAST_BOOT_TIME = "last_boot_time";
const std::string LAST_PANIC_TIMESTAMP = "last_panic_timestamp";
const std::string SERVER_NEXT_BACKUP_TIME = "server_next_backup_time";
const std::string NEXT_BACKUP_TIME_OFFSET = "next_backup_time_offset";
const std::string TASK_NEXT_BACKUP_INFO = "task_next_backup_info";
const std::string ABNORMALLY_EXIT_TIMES = "abnormally_exit_times";
const std::string AGENT_UPDATE_FAILED_TIME = "agent_update_failed_time";
const std::string AGENT_UPDATE_INFO = "agent_update_info";

// Built after the names above: one translation unit initialises in order of definition.
const std::vector<std::string> CLEANED_BY_LOCAL_CLEANUP = {
    BACKED_UP,
    NATIVE_LOGIN,
    MASS_DEPLOY,
    CONNECTION,
    PROXY_INFO,
    SERVER_NEXT_BACKUP_TIME,
    NEXT_BACKUP_TIME_OFFSET,
    LAST_BOOT_TIME,
    LAST_PANIC_TIMESTAMP,
    LAST_BACKUP_TIME,
    LAST_BACKUP_STATUS,
    ABNORMALLY_EXIT_TIMES,
    BANDWIDTH,
    TASK_NEXT_BACKUP_INFO,
    DEVICE_UUID,
};
const std::vector<std::string> KEPT_BY_LOGOUT = {
    BACKED_UP,
    NATIVE_LOGIN,
    MASS_DEPLOY,
    CONNECTION,
    PROXY_INFO,
    SERVER_NEXT_BACKUP_TIME,
    NEXT_BACKUP_TIME_OFFSET,
    LAST_BOOT_TIME,
    LAST_PANIC_TIMESTAMP,
    LAST_BACKUP_TIME,
    LAST_BACKUP_STATUS,
    ABNORMALLY_EXIT_TIMES,
    TASK_NEXT_BACKUP_INFO,
    DEVICE_UUID,
    DP_PUB_KEY,
    JWT_TOKEN,
};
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

const std::unordered_set<std::string> KNOWN_REGIONS = {"us", "eu", "tw"};

std::string normalizeRegion(const std::string& region)
{
    std::string lower = region;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return KNOWN_REGIONS.count(lower) != 0 ? lower : "us";
}

std::string versionStatusName(int32_t status)
{
    static const std::array<const char*, 8> names = {"BACKING_UP", "DELETING", "PAUSED",   "COMPLETED",
                                                     "FAILED",     "PARTIAL",  "CANCELED", "DELETE_FAILED"};
    if (status < 0 || static_cast<size_t>(status) >= names.size()) {
        return "NONE";
    }
    return names[static_cast<size_t>(status)];
}
