// The snapshot tool's Linux actions: the driver's snapshots, image lengths and the run itself.
#pragma once

#include <Snapshot/platform/linux/snapshot-info.h>
#include <Snapshot/platform/snaptool.h>
#include <Volume-Info-Manager/platform/linux/volume-info.h>

#include "snapshot.pb.h"

#include <csignal>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace agentbackuputils {
class CbtContext;
}

namespace Snapshot {

class DiskAnalyzer;

// Fills the host information and loads the snapshot driver plug-in; 0, or -1 when the driver
// cannot be loaded. A caller that got 0 releases the driver before it returns.
int initSnapshotDriver();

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
// Tries to delete every snapshot of the list; -1 when the driver cannot be loaded or any deletion failed.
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

// Excluded volume names by reason, in ascending reason.
using ExcludeSummary = std::map<ExcludeReason, std::vector<std::string>>;

// The whole run_snapshot action: discovery, layout, snapshots, base images and the device
// specification; `success` only when every step passed. `abort_flag` is the signal handling's flag.
snapshot::RunSnapshotResponse runSnapshot(const snapshot::RunSnapshotRequest& request,
                                          volatile sig_atomic_t* abort_flag);
// Names (alias, else mount path) of the excluded volumes the task selects, by reason.
ExcludeSummary summarizeExcludedVolume(const std::vector<VolumeInfo>& excludes, const DiskAnalyzer& analyzer);
// Makes every interval lying exactly on an excluded volume a skipped one.
void markDiskIntervalSkip(const std::vector<VolumeInfo>& excludes, common::SnapshotInfo& snapshot_info);
LogType mapExcludeReasonToLogType(ExcludeReason reason);
// Clears is_bootable when a system interval other than a swap partition is skipped; whether it did.
bool updateDeviceSpecIsBootable(common::SnapshotInfo& snapshot_info);

} // namespace Snapshot
