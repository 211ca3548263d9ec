#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelmsnap {

// One row of the mount table, source and target in canonical form.
struct MountEntry {
    int64_t id = 0;
    int64_t parent_id = 0;
    std::string source;
    std::string target;
};

int getMountList(std::vector<MountEntry>& list);
// The first mount of the device that nothing is mounted over; `mount_path` untouched when none. Always 0.
int getMountPathfromList(const std::string& bdev, const std::vector<MountEntry>& list, std::string& mount_path);
int getMountPath(const std::string& bdev, std::string& mount_path);
int getBlockDeviceSize(const std::string& path, uint64_t& size);
bool isFileExists(const std::string& path);
// Creates every missing directory of the path with mode 0755; -1 with errno.
int makeDirPath(const std::string& path);

} // namespace zelmsnap
