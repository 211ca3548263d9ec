// Image names inside a snapshot record and the repository path of its image files.
#pragma once

#include <string>

#include "records/snapshot_info.h"

// Renames an image in the base images (by normalised name), the device specification (by the name as given) and
// the disk images (normalised). The first part that lacks the image gives false with one ERROR line listing its
// names; a change made by an earlier step stays.
bool updateSnapshotImageName(const std::string& oldName, const std::string& newName, SnapshotInfo& record);
// A new key that exists already keeps its entry; the renamed one is dropped. Still true.
bool updateBaseImageName(const std::string& name, const std::string& newName, SnapshotInfo& record);
bool updateDeviceSpecImageName(const std::string& name, const std::string& newName, SnapshotInfo& record);
bool updateDiskImageName(const std::string& name, const std::string& newName, SnapshotInfo& record);

// account "/" device identifier "/" data uuid, the device identifier being this host's when the record has none.
// An account id or device identifier that is not one plain path component gives "" and an ERROR line.
std::string buildImagePath(const SnapshotInfo& record);
