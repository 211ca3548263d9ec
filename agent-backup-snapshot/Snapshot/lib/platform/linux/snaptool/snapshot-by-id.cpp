#include <Snapshot/platform/linux/snaptool.h>

#include <Snapshot/platform/linux/snapshot-controller.h>

#include "driver-session.h"
#include <agent-backup-utils/utils/log.h>

namespace Snapshot {

namespace {

constexpr const char* kComponent = "snapshot";

} // namespace

int remapSnapshot(BackupContext*, common::SnapshotInfo& snapshot_info, std::string& not_found_volume_name)
{
    const DriverSession driver;
    if (!driver.loaded()) {
        return -1;
    }
    SnapshotController controller;
    for (auto& image : *snapshot_info.m_snapshot_info.mutable_disk_images()) {
        for (auto& interval : *image.mutable_intervals()) {
            if (interval.snapshot_id().empty()) {
                continue;
            }
            interval.set_path(controller.GetSnapshotPath(interval.snapshot_id()));
            AB_LOG_INFO(kComponent, "re-map snapshot id '%s' to path '%s'", interval.snapshot_id().c_str(),
                        interval.path().c_str());
            if (interval.path().empty()) {
                not_found_volume_name = interval.alias_name();
                return -1;
            }
        }
    }
    return 0;
}

bool transitionSnapshot(const std::string& snapshot_id)
{
    const DriverSession driver;
    if (!driver.loaded()) {
        return false;
    }
    SnapshotController controller;
    return controller.TransitionSnapshot(snapshot_id);
}

int deleteSnapshots(const std::vector<std::string>& snapshot_ids)
{
    const DriverSession driver;
    if (!driver.loaded()) {
        return -1;
    }
    SnapshotController controller;
    int result = 0;
    for (const auto& id : snapshot_ids) {
        if (!controller.DeleteSnapshot(id, "")) {
            // A forgotten snapshot would leave its copy-on-write files on the volume.
            AB_LOG_ERR(kComponent, "Failed to delete snapshot '%s'\n", id.c_str());
            result = -1;
        }
    }
    return result;
}

} // namespace Snapshot
