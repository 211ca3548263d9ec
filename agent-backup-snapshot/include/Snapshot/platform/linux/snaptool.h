#pragma once

#include <Snapshot/platform/linux/snapshot-info.h>

#include "snapshot.pb.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace agentbackuputils {
class CbtContext;
}

namespace Snapshot {

class BackupContext;

// Fills the host information and loads the snapshot driver plug-in; 0, or -1 when the driver
// cannot be loaded. A caller that got 0 releases the driver before it returns.
int initSnapshotDriver();

// Runs `operation` with the driver loaded and releases the driver on every way out of it,
// exceptions included; -1 without running it when the driver cannot be loaded.
int withSnapshotDriver(const std::function<int()>& operation);

// Full or incremental for one volume: both snapshot ids and success when the changed blocks between
// the base snapshot and the current one may be used.
snapshot::GetSnapshotUuidFromVolumeNameResponse
getSnapshotUuidFromVolumeName(int64_t base_snapshot_id, const common::SnapshotInfo& snapshot_info,
                              const std::string& volume_name, const common::SnapshotInfo& previous_snapshot_info);
// The action form: loads the driver and unpacks both snapshot infos.
snapshot::GetSnapshotUuidFromVolumeNameResponse
getSnapshotUuidFromVolumeName(const snapshot::GetSnapshotUuidFromVolumeNameRequest& request);

// Fills the current snapshot device of every interval that has a snapshot id; -1 with the alias
// name of the first interval whose device is not found, or when the driver cannot be loaded.
int remapSnapshot(BackupContext* context, common::SnapshotInfo& snapshot_info, std::string& not_found_volume_name);
// Tells the driver the snapshot is done.
bool transitionSnapshot(const std::string& snapshot_id);
// Deletes every snapshot of the list; -1 only when the driver cannot be loaded.
int deleteSnapshots(const std::vector<std::string>& snapshot_ids);

// Fills the lengths of `image` from the intervals of `disk_image`: used blocks from the snapshot
// devices, changed blocks from the driver when the volume may go incremental; always 0.
int commonImageLengthGetter(int64_t base_snapshot_id, const os_linux::DiskImage& disk_image,
                            const common::SnapshotInfo& info, os_linux::Image& image,
                            const common::SnapshotInfo& previous_snapshot_info);
// The interval's changed blocks since the base snapshot; 0, or -1 when the volume goes full or the
// driver has no bitmap (the context is then empty).
int getCbtBitmap(int64_t base_snapshot_id, const common::SnapshotInfo& snapshot_info,
                 const os_linux::DiskInterval& interval, agentbackuputils::CbtContext& cbt_context,
                 const common::SnapshotInfo& previous_snapshot_info);
// Whether any interval is to be read (snapshot, disk or file).
bool needBackup(const common::SnapshotInfo& snapshot_info);

} // namespace Snapshot
