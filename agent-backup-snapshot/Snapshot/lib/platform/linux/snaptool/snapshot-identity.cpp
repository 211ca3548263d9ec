#include <Snapshot/platform/linux/snaptool.h>

#include <Snapshot/proto-util.h>
#include <Volume-Info-Manager/object-identifier.h>
#include <Volume-Info-Manager/platform/linux/disk-util.h>
#include <Volume-Info-Manager/platform/linux/volume-group.h>
#include <agent-backup-utils/utils/log.h>

#include "driver-session.h"

namespace Snapshot {

namespace {

constexpr const char* kComponent = "snapshot";

} // namespace

snapshot::GetSnapshotUuidFromVolumeNameResponse
getSnapshotUuidFromVolumeName(int64_t base_snapshot_id, const common::SnapshotInfo& snapshot_info,
                              const std::string& volume_name, const common::SnapshotInfo& previous_snapshot_info)
{
    snapshot::GetSnapshotUuidFromVolumeNameResponse answer;
    answer.set_success(false);
    if (base_snapshot_id <= 0) {
        AB_LOG_ERR(kComponent, " snapshot  id: '%d'\n", static_cast<int32_t>(base_snapshot_id));
        return answer;
    }
    const common::SnapshotInfo current_snapshot = snapshot_info;
    const common::SnapshotInfo previous_snapshot = previous_snapshot_info;
    const auto base = static_cast<unsigned long long>(base_snapshot_id);
    AB_LOG_INFO(kComponent, "Snapshot runner would use base snapshot with id '%llu' to retrieve change bitmap\n", base);
    if (previous_snapshot.m_snapshot_info.id() == 0) {
        AB_LOG_ERR(kComponent, "Cannot find snapshot id '%llu'\n", base);
        return answer;
    }
    int32_t previous_disk_number = 0;
    int32_t current_disk_number = 0;
    os_linux::DiskInterval previous_disk_interval;
    os_linux::DiskInterval current_disk_interval;
    if (!previous_snapshot.getDiskIntervalByVolumeName(volume_name, previous_disk_number, previous_disk_interval)) {
        AB_LOG_INFO(kComponent, "No previous uuid, do full upload\n");
        return answer;
    }
    if (!current_snapshot.getDiskIntervalByVolumeName(volume_name, current_disk_number, current_disk_interval)) {
        AB_LOG_ERR(kComponent, "Current snapshot's uuid error\n");
        return answer;
    }
    const std::string previous_snapshot_uuid = previous_disk_interval.snapshot_id();
    const std::string current_snapshot_uuid = current_disk_interval.snapshot_id();

    std::string previous_image_name;
    std::string current_image_name;
    if (previous_disk_number >= 0 && current_disk_number >= 0) {
        previous_image_name = previous_snapshot.getImageNameByVolumeName(previous_disk_interval.volume_name());
        current_image_name = current_snapshot.getImageNameByVolumeName(current_disk_interval.volume_name());
    } else if (previous_disk_number == -1 && current_disk_number == -1) {
        std::vector<VolumeGroup> volume_groups;
        for (const auto& group : current_snapshot.m_snapshot_info.device_spec().volume_groups()) {
            VolumeGroup volume_group;
            volume_group.fromJson(getJson(group));
            volume_groups.push_back(volume_group);
        }
        previous_image_name = lvmPathToImageName(previous_disk_interval.device_name(), volume_groups);
        current_image_name = lvmPathToImageName(current_disk_interval.device_name(), volume_groups);
    } else {
        AB_LOG_INFO(kComponent, "volume '%s' previous disk_number is %d, now is %d, skip\n", volume_name.c_str(),
                    previous_disk_number, current_disk_number);
        return answer;
    }

    ImageNameInfo previous_name_info;
    ImageNameInfo current_name_info;
    if (!parseWinObjectPath(previous_image_name, previous_name_info)) {
        AB_LOG_ERR(kComponent, "Parse previous image name failed: %s\n", previous_image_name.c_str());
        return answer;
    }
    if (!parseWinObjectPath(current_image_name, current_name_info)) {
        AB_LOG_ERR(kComponent, "Parse current image name failed: %s\n", current_image_name.c_str());
        return answer;
    }
    if (previous_name_info.disk_uuid != current_name_info.disk_uuid ||
        previous_name_info.offset != current_name_info.offset ||
        previous_name_info.volume_uuid != current_name_info.volume_uuid) {
        AB_LOG_INFO(kComponent, "Disk uuid, offset or Volume UUID of '%s' is changed:\n", volume_name.c_str());
        AB_LOG_INFO(kComponent, "\t from: image %s\n", previous_image_name.c_str());
        AB_LOG_INFO(kComponent, "\t to  : image %s\n", current_image_name.c_str());
        return answer;
    }
    if (previous_disk_interval.type() != os_linux::DISK_INTERVAL_TYPE_SNAPSHOT) {
        AB_LOG_INFO(kComponent, "previous interval backup failed, do full upload\n");
        return answer;
    }
    AB_LOG_INFO(kComponent, "snapshot id is '%s' '%s'\n", previous_snapshot_uuid.c_str(),
                current_snapshot_uuid.c_str());
    answer.set_previous_snapshot_uuid(previous_snapshot_uuid);
    answer.set_current_snapshot_uuid(current_snapshot_uuid);
    answer.set_success(true);
    return answer;
}

snapshot::GetSnapshotUuidFromVolumeNameResponse
getSnapshotUuidFromVolumeName(const snapshot::GetSnapshotUuidFromVolumeNameRequest& request)
{
    const DriverSession driver;
    if (!driver.loaded()) {
        return {};
    }
    common::SnapshotInfo current;
    common::SnapshotInfo previous;
    if (!request.snapshot_info().UnpackTo(&current.m_snapshot_info)) {
        current.clear();
    }
    if (!request.previous_snapshot_info().UnpackTo(&previous.m_snapshot_info)) {
        previous.clear();
    }
    return getSnapshotUuidFromVolumeName(request.base_snapshot_id(), current, request.volume_name(), previous);
}

} // namespace Snapshot
