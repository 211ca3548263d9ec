#include <string>
#include <vector>

#include "agent-backup-utils/platform/device-info.h"
#include "agent-backup-utils/utils/utils.h"
#include "orvik/exception/exception_base.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/linux-utils/network.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/utility.h"
#include "system-db/stored_device_info.h"
#include "system-db/system_db.h"
#include "utility/control_utility.h"

namespace ControlUtility {

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kUpdateTries = 10;
constexpr int kIPv4 = 1;

// The first IPv4 address of the host, else its first address, else "".
std::string preferredAddress()
{
    const std::vector<std::string> addresses = getIpAddresses();
    for (const std::string& address : addresses) {
        if (getIpVersion(address) == kIPv4) {
            return address;
        }
    }
    return addresses.empty() ? std::string() : addresses.front();
}

} // namespace

void updateDeviceInfo(bool force)
{
    StoredDeviceInfo row;
    SystemDB::getDeviceInfo(row);
    const agentbackuputils::DeviceInfo& device = agentbackuputils::DeviceInfo::getInstance();
    const std::string osVersion = device.getOsVersion();
    const std::string kernelVersion = device.getKernelVersion();
    const std::string ip = preferredAddress();
    const std::string hostName = Utility::getHostName();
    const int offset = agentbackuputils::getLocalTimeOffset();

    Json::Value body(Json::objectValue);
    if (force) {
        if (!ip.empty()) {
            body["private_ip"] = ip;
        }
        body["device_name"] = hostName;
        body["version_number"] = kAgentVersionNumber;
        body["os_version"] = osVersion;
        body["kernel_version"] = kernelVersion;
    } else {
        if (!ip.empty() && ip != row.ip_address) {
            body["private_ip"] = ip;
        }
        if (hostName != row.device_name) {
            body["device_name"] = hostName;
        }
        if (row.agent_version != kAgentVersionNumber) {
            body["version_number"] = kAgentVersionNumber;
        }
        if (osVersion != row.os_version) {
            body["os_version"] = osVersion;
        }
        if (kernelVersion != row.kernel_version) {
            body["kernel_version"] = kernelVersion;
        }
        if (offset != row.time_offset) {
            body["time_offset"] = offset;
            refreshAllNextBackupTimes();
        }
    }
    if (body.empty()) {
        return;
    }

    ConnectionInfo connection;
    ProxyInfo proxy;
    loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    Json::Value params;
    params["device_id"] = Json::UInt64(connection.device_id);
    try {
        Json::Value answer;
        Vyre::ApiService::updateDeviceWithRetry(params, body, answer, kUpdateTries, Vyre::Http::SendOptions());
    } catch (const orvik::exception::Exception& error) {
        if (!Vyre::endedByStop(error)) {
            PERENNA_LOG_ERROR(kComponent, "Failed to update device info: [%s]", error.what());
        }
        return;
    }

    if (!ip.empty()) {
        row.ip_address = ip;
    }
    row.device_name = hostName;
    row.agent_version = kAgentVersionNumber;
    row.os_version = osVersion;
    row.kernel_version = kernelVersion;
    row.time_offset = offset;
    if (SystemDB::updateDeviceInfo(row) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to update device info");
    }
}

} // namespace ControlUtility
