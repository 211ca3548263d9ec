// Names the service shares across its units: the keys of the system database's key/value table, the members of the
// agent token and of the connection information derived from it, the known regions and the version status names.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace KvKey {
extern const std::string CONNECTION;
extern const std::string PROXY_INFO;
extern const std::string DEVICE_UUID;
extern const std::string JWT_TOKEN;
extern const std::string DP_PUB_KEY;
extern const std::string DP_IP_LIST;
extern const std::string MASS_DEPLOY;
extern const std::string NATIVE_LOGIN;
extern const std::string ACCOUNT;
extern const std::string BACKED_UP;
extern const std::string BANDWIDTH;
extern const std::string LAST_BACKUP_TIME;
extern const std::string LAST_BACKUP_STATUS;
extern const std::string LAST_BOOT_TIME;
extern const std::string LAST_PANIC_TIMESTAMP;
extern const std::string SERVER_NEXT_BACKUP_TIME;
extern const std::string NEXT_BACKUP_TIME_OFFSET;
extern const std::string TASK_NEXT_BACKUP_INFO;
extern const std::string ABNORMALLY_EXIT_TIMES;
extern const std::string AGENT_UPDATE_FAILED_TIME;
extern const std::string AGENT_UPDATE_INFO;

// Emptied in this order by local clean-up, which stops at the first failed write.
extern const std::vector<std::string> CLEANED_BY_LOCAL_CLEANUP;
// Saved, and restored on roll-back, by logout, in this order.
extern const std::vector<std::string> KEPT_BY_LOGOUT;
} // namespace KvKey

namespace AgentTokenMember {
extern const std::string OVX_NAME;
extern const std::string DP_NAME;
extern const std::string PLAN_NAME;
extern const std::string WORKLOAD_TYPE;
extern const std::string PUBLIC_KEY;
extern const std::string TASK;
extern const std::string INTERFACES;
extern const std::string EXTERNAL_ACCESS;
extern const std::string EXTERNAL_DATA_TRANSFER_PORT;
extern const std::string CONTROLLER_UTC_OFFSET;
extern const std::string DP_IP_LIST;
extern const std::string OOB_INTERFACE;
extern const std::string PREFER_IPS;
} // namespace AgentTokenMember

extern const std::unordered_set<std::string> KNOWN_REGIONS;
// The lower-cased code when it is a known region, otherwise "us".
std::string normalizeRegion(const std::string& region);

// The name of a backup version status for queries; "NONE" for an unknown number.
std::string versionStatusName(int32_t status);
