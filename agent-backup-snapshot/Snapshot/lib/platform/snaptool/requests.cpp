/*
 * Adapts request messages to the functions that work on a SnapshotInfo. Requests that carry a
 * snapshot have it unpacked from an Any, passed to the overload or function doing the work, and,
 * for the bootable update and the remap, packed again into the response. The mount map comes from
 * a fresh disk analysis or from a given snapshot info.
 */
#include <Snapshot/platform/linux/disk-analyzer.h>
#include <Snapshot/platform/linux/snaptool.h>
#include <Snapshot/platform/snaptool.h>

#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/utils.h>

#include <algorithm>

namespace Snapshot {

namespace {

constexpr const char* kComponent = "default_component";

// An Any that does not hold a snapshot info gives an empty one.
common::SnapshotInfo unpack(const google::protobuf::Any& any)
{
    common::SnapshotInfo info;
    // Unpacking can fail on another message type or on a broken payload, which may leave some
    // fields filled; clearing makes both cases the same empty info.
    if (!any.UnpackTo(&info.m_snapshot_info)) {
        info.clear();
    }
    return info;
}

} // namespace

// The manager must be initialized before the analyzer uses it to fill the info. A failure there is
// logged and gives an empty response, the same as when nothing is mounted.
snapshot::GetMountMapResponse getMountMap()
{
    VolumeInfoManager manager;
    if (manager.initialize() < 0) {
        AB_LOG_ERR(kComponent, "Cannot initialize VolumeInfoManager\n");
        return {};
    }
    Task task;
    task.source_type = snapshot::BACKUP_SOURCE_BAREMETAL;
    common::SnapshotInfo info;
    createDiskAnalyzer(manager, task)->analyzeDisk(manager, info);
    return getMountMap(info);
}

// Expects volume-based images, that is, exactly one interval in each. A single image with none or
// several discards the whole map, including entries already added.
snapshot::GetMountMapResponse getMountMap(const common::SnapshotInfo& info)
{
    snapshot::GetMountMapResponse response;
    for (const auto& image : info.m_snapshot_info.disk_images()) {
        if (image.intervals().empty()) {
            AB_LOG_ERR(kComponent, "unexpected disk image");
            return {};
        }
        if (image.intervals_size() > 1) {
            AB_LOG_ERR(kComponent, "disk image is not volume-base");
            return {};
        }
        const auto& interval = image.intervals(0);
        if (interval.mount_path().empty()) {
            continue;
        }
        std::vector<std::string> paths;
        for (const std::string& path : interval.mount_paths()) {
            paths.push_back(agentbackuputils::normalizeMountPath(path));
        }
        // Shortest path first; the stable sort keeps paths of equal length in their given order.
        // For example "/mnt/data", "/", "/srv" becomes "/", "/srv", "/mnt/data".
        std::stable_sort(paths.begin(), paths.end(),
                         [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
        auto* map = response.add_mount_maps();
        map->set_image_name(image.image_name());
        for (const std::string& path : paths) {
            map->add_mount_paths(path);
        }
    }
    return response;
}

snapshot::UpdateDeviceSpecIsBootableResponse
updateDeviceSpecIsBootable(const snapshot::UpdateDeviceSpecIsBootableRequest& request)
{
    common::SnapshotInfo info = unpack(request.snapshot_info());
    snapshot::UpdateDeviceSpecIsBootableResponse response;
    response.set_updated(updateDeviceSpecIsBootable(info));
    // Packed after the update, so that any change it makes to the info reaches the caller.
    response.mutable_snapshot_info()->PackFrom(info.m_snapshot_info);
    return response;
}

snapshot::NeedBackupResponse needBackup(const snapshot::NeedBackupRequest& request)
{
    snapshot::NeedBackupResponse response;
    response.set_need_backup(needBackup(unpack(request.snapshot_info())));
    return response;
}

snapshot::RemapSnapshotResponse remapSnapshot(const snapshot::RemapSnapshotRequest& request)
{
    snapshot::RemapSnapshotResponse response;
    // Only the error callback is assigned here; remapSnapshot gets no logger, abort check or
    // snapshot getter from this context.
    BackupContext context;
    context.handle_backup_error = [&response](ExceptionType type, const std::string& message,
                                              const std::string& exception_msg) {
        auto* error = response.add_errors();
        error->set_type(type);
        error->set_message(message);
        error->set_exception_msg(exception_msg);
    };
    common::SnapshotInfo info = unpack(request.snapshot_info());
    std::string not_found_volume_name;
    const int result = remapSnapshot(&context, info, not_found_volume_name);
    // The info is returned on failure too, so the caller has to look at the success field before
    // using it.
    response.mutable_snapshot_info()->PackFrom(info.m_snapshot_info);
    response.set_not_found_volume_name(not_found_volume_name);
    response.set_success(result == 0);
    return response;
}

void deleteSnapshots(const snapshot::DeleteSnapshotsRequest& request, snapshot::DeleteSnapshotsResponse& response)
{
    const std::vector<std::string> ids(request.snapshot_ids().begin(), request.snapshot_ids().end());
    response.set_success(deleteSnapshots(ids) == 0);
}

} // namespace Snapshot
