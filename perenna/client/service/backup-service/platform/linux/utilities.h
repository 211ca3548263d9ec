// Platform helpers of the backup and file-restore jobs: error numbers to event ids, questions to the snapshot
// driver about a snapshot device, the rule that clears a backup's bootable flag and the LVM summary that the
// device-specification check compares.
#pragma once

#include <Volume-Info-Manager/platform/linux/volume-group.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "records/snapshot_info.h"

// The backup event of a failed open or read of a snapshot device.
int getSnapshotReadErrorEventId(int error);
// The file-restore event of a restoration path that cannot be created.
int getRestorePathErrorEventId(int error);

// The driver's error status of the device is not 0; false when the driver cannot tell.
bool hasSnapshotStatus(const std::string& snapshotDevice);
// The driver's error status of the device; 0 when the driver gives none.
int getSnapshotStatus(const std::string& snapshotDevice);
// The driver wants the snapshot stopped while change tracking goes on; false when it cannot tell.
bool shouldStopSnapshotAndKeepCBT(const std::string& snapshotDevice);
bool isIoError(int error);

// Clears the device specification's is_bootable when a system volume was left out of the backup (unless the
// volume is a swap body or a non-EFI "/boot/efi" partition of an MBR disk); true when this call cleared it.
bool updateBootableFlag(SnapshotInfo& snapshot);

// {"volume_groups": [each group's JSON without "metadata"]}: a change of metadata alone compares equal.
Json::Value volumeGroupsToJson(const std::vector<VolumeGroup>& groups);

// The disk label identifier of the disk that holds the partition; empty when it cannot be read.
std::string getParentDiskPath(const std::string& partition);
// vg_uuid + "_" + the logical volume's uuid for a "/dev/<vg>/<lv>" path; empty (logged) when nothing matches.
std::string getLvmVolumeKey(const std::string& device, const std::vector<VolumeGroup>& groups);
