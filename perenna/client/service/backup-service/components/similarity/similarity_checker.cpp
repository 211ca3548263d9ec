#include "components/similarity/similarity_checker.h"

#include <Volume-Info-Manager/platform/linux/volume-info-manager.h>

#include <memory>
#include <string>
#include <vector>

#include "agent-backup-utils/platform/device-info.h"
#include "agent-backup-utils/utils/utils.h"
#include "components/similarity/similarity.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/connection_info.h"
#include "platform/linux/utilities.h"
#include "state/backup_data_manager.h"
#include "system-db/stored_device_info.h"
#include "system-db/system_db.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr const char* kMacListError = "getMAC error";
constexpr double kSameMachineThreshold = 0.5;

bool isMacError(const std::vector<std::string>& macs)
{
    return macs.size() == 1 && macs[0] == kMacListError;
}

std::string systemDrive(const VolumeInfoManager& volumes)
{
    const std::string root = agentbackuputils::normalizeMountPath(BackupDataManager::getSystemRootPath());
    for (const VolumeInfo& volume : volumes.getMountedVolumes()) {
        if (agentbackuputils::normalizeMountPath(volume.mount_path) == root) {
            return volume.device_name;
        }
    }
    return {};
}

} // namespace

void SimilarityChecker::checkHardwareChange(bool& cleanConnection)
{
    cleanConnection = false;
    StoredDeviceInfo previous;
    StoredDeviceInfo current;
    const int stored = SystemDB::getDeviceInfo(previous);
    if (stored == -1) {
        PERENNA_LOG_ERROR(kComponent, "Failed to select system table");
        return;
    }
    VolumeInfoManager volumes;
    if (volumes.initialize() < 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to initdialize volume info manager");
    }
    const std::string drive = systemDrive(volumes);
    if (drive.empty()) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get system drive disk path, is system drive external?");
        return;
    }
    std::string diskIdentity = getParentDiskPath(drive);
    if (diskIdentity.empty()) {
        diskIdentity = getLvmVolumeKey(drive, volumes.getVolumeGroupList().getList());
    }
    current = previous;
    const agentbackuputils::DeviceInfo& device = agentbackuputils::DeviceInfo::getInstance();
    current.mac_addresses = device.getMAC();
    current.bios_uuid = device.getUuid();
    current.disk_uuid = diskIdentity;
    if (stored == -2) {
        SystemDB::addDeviceInfo(current);
        return;
    }
    Similarity::Calculator calculator;
    calculator.add(std::make_shared<IdenticalComponent>(previous.bios_uuid, current.bios_uuid), 0.5);
    if (!isMacError(previous.mac_addresses) && !isMacError(current.mac_addresses)) {
        calculator.add(std::make_shared<IntersectionComponent>(previous.mac_addresses, current.mac_addresses), 0.25);
    }
    if (!previous.disk_uuid.empty() && !current.disk_uuid.empty()) {
        calculator.add(std::make_shared<IdenticalComponent>(previous.disk_uuid, current.disk_uuid), 0.25);
    }
    SystemDB::updateDeviceInfo(current);
    if (calculator.isSimilar(kSameMachineThreshold)) {
        PERENNA_LOG_INFO(kComponent, "Hardware info matches previous state");
        return;
    }
    ConnectionInfo connection;
    ProxyInfo proxy;
    if (loadConnectionInfo(getConnectionInfoMutex(), connection, proxy) == -2) {
        PERENNA_LOG_INFO(kComponent, "Found hardware info changed, but no connection exists");
        return;
    }
    PERENNA_LOG_INFO(kComponent, "Found hardware info changed, clean local connection");
    cleanConnection = true;
}
