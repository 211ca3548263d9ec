// Image names of logical volumes (/dev/GROUP/VOLUME) and of block devices.
#pragma once

#include <Volume-Info-Manager/platform/linux/volume-group.h>

#include <string>
#include <vector>

// Group UUID "_" logical volume UUID; empty when the path names no listed volume.
std::string lvmPathToVolumeUuid(const std::string& path, const std::vector<VolumeGroup>& groups);
// "V(" volume uuid ")"; empty when the path names no listed volume.
std::string lvmPathToImageUuid(const std::string& path, const std::vector<VolumeGroup>& groups);
std::string lvmPathToImageName(const std::string& path, const std::vector<VolumeGroup>& groups);
// The disk name of the device followed by ".img" (sda.img for /dev/sda1).
std::string volPathToImageName(const std::string& path);
