#include "platform/linux/utilities.h"

#include <cerrno>

#include "agent-backup-utils/platform/linux/disk-util.h"
#include "agent-backup-utils/platform/linux/snapshot-driver.h"
#include "linux.pb.h"
#include "orvik/logger.h"

namespace {

// A left-out system interval that does not stop the machine from booting from the backup.
bool keepsBootable(const SnapshotInfo& snapshot, const DiskImage& image, const DiskInterval& interval)
{
    if (interval.file_system == "swap_partition_body") {
        return true;
    }
    if (!image.is_mbr || !agentbackuputils::isEFIPath(interval.mount_path)) {
        return false;
    }
    const auto layout = snapshot.device_spec.disk_layout.find(image.disk_number);
    if (layout == snapshot.device_spec.disk_layout.end()) {
        return false;
    }
    for (const VolumeInfo& volume : layout->second) {
        if (volume.offset == interval.disk_start) {
            return (volume.attribute & VOLUME_ATTRIBUTE_EFI) == 0;
        }
    }
    return false;
}

} // namespace

int getSnapshotReadErrorEventId(int error)
{
    switch (error) {
    case ENOENT:
        return 7040;
    case EACCES:
        return 7038;
    case EBUSY:
        return 7043;
    case EFBIG:
        return 7142;
    default:
        return 1000;
    }
}

int getRestorePathErrorEventId(int error)
{
    return error == EACCES ? 6017 : 6006;
}

bool hasSnapshotStatus(const std::string& snapshotDevice)
{
    return getSnapshotStatus(snapshotDevice) != 0;
}

int getSnapshotStatus(const std::string& snapshotDevice)
{
    int status = 0;
    agentbackuputils::SnapshotDriver::getInstance().getSnapshotStatus(snapshotDevice, status);
    return status;
}

bool shouldStopSnapshotAndKeepCBT(const std::string& snapshotDevice)
{
    bool stop = false;
    agentbackuputils::SnapshotDriver::getInstance().shouldStopSnapshotAndKeepCBT(snapshotDevice, stop);
    return stop;
}

bool isIoError(int error)
{
    return error == EIO;
}

bool updateBootableFlag(SnapshotInfo& snapshot)
{
    bool cleared = false;
    for (const DiskImage& image : snapshot.disk_images) {
        for (const DiskInterval& interval : image.intervals) {
            if ((interval.type != os_linux::DISK_INTERVAL_TYPE_ERROR_SKIP &&
                 interval.type != os_linux::DISK_INTERVAL_TYPE_SKIP) ||
                !interval.is_system || keepsBootable(snapshot, image, interval)) {
                continue;
            }
            ORVIK_LOG_INFO("Set is_bootable to false, disk interval mount path : %s, alias name : %s, type : %d, "
                           "file_system : %s ",
                           interval.mount_path.c_str(), interval.alias_name.c_str(), interval.type,
                           interval.file_system.c_str());
            snapshot.device_spec.is_bootable = false;
            cleared = true;
        }
    }
    return cleared;
}

Json::Value volumeGroupsToJson(const std::vector<VolumeGroup>& groups)
{
    Json::Value summary(Json::objectValue);
    Json::Value& list = summary["volume_groups"] = Json::Value(Json::arrayValue);
    for (const VolumeGroup& group : groups) {
        Json::Value json = group.toJson();
        json.removeMember("metadata");
        list.append(json);
    }
    return summary;
}

std::string getParentDiskPath(const std::string& partition)
{
    return agentbackuputils::getDiskUuid(partition);
}

std::string getLvmVolumeKey(const std::string& device, const std::vector<VolumeGroup>& groups)
{
    constexpr std::string_view prefix = "/dev/";
    const size_t slash = device.rfind(prefix, 0) == 0 ? device.find('/', prefix.size()) : std::string::npos;
    if (slash == std::string::npos) {
        ORVIK_LOG_ERROR("get vg name and lv name error: %s", device.c_str());
        return {};
    }
    const std::string vgName = device.substr(prefix.size(), slash - prefix.size());
    const std::string lvName = device.substr(slash + 1);
    for (const VolumeGroup& group : groups) {
        if (group.vg_name != vgName) {
            continue;
        }
        for (const LvInfo& volume : group.lv_list) {
            if (volume.name == lvName) {
                return group.vg_uuid + "_" + volume.uuid;
            }
        }
    }
    ORVIK_LOG_ERROR("Not found vg or lv, vg: %s, lv: %s", vgName.c_str(), lvName.c_str());
    return {};
}
