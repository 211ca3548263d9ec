// The "logout" command and the reversal to the created-device state that device creation and the local reset share:
// the connection is cleared in one system-database transaction, or every saved value is put back.
#pragma once

#include <json/value.h>

#include "perenna-client/base/service_handler.h"

class ServiceLogoutHandler : public ClonableServiceHandler<ServiceLogoutHandler> {
public:
    // Answers the JSON null value whatever happened.
    int handle(const Json::Value& request, Json::Value& response) override;
};

// Tells the server (unless mass-deployed) and reverts to the created-device state keeping the device uuid.
void logout();

inline constexpr int kRevertCommitted = 1;
inline constexpr int kRevertRestored = 4;

// `info` is {"data": {"device_uuid", "dp_pub_key", "agent_token", "dp_ip_list"}, "ip"}. kRevertCommitted, or
// kRevertRestored when the clear, the store or the commit failed and the old state was put back. The background
// threads are stopped meanwhile, and started again unless the service stopped meanwhile.
int revertToCreatedDevice(const Json::Value& info);
// Stores the created-device information, stopping at the first failed write: 0 or -1.
int updateCreateDeviceInfo(const Json::Value& info);
