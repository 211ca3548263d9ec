// Names the service shares across its units: groups of the system database's key/value keys, the members of the
// agent token and of the connection information derived from it. The known regions and the version status names
// live with the API service that uses them (perenna-client/protocol/api_service.h).
#pragma once

#include <string>
#include <vector>

// Groups of the key/value table's keys (the keys themselves are CacheKey's).
namespace KvKey {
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
