/*
 * Builds the list of files on a device whose blocks a backup leaves out: the snapshot driver's own
 * files and the swap files. The two sources fail separately, so an error in one is logged and the
 * entries gathered from the other are still returned. Swap paths are rewritten relative to the
 * device's mount point.
 */
#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/platform/linux/excluded-file.h>
#include <agent-backup-utils/platform/linux/snapshot-driver.h>
#include <agent-backup-utils/utils/log.h>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";

// The character after the prefix must be a slash, so with mount path `/mnt/data` the file
// `/mnt/data/swap` passes and `/mnt/data2/swap` does not. The root mount already ends in that
// slash and needs its own case.
bool isBelow(const std::string& path, const std::string& mount_path)
{
    if (mount_path == "/") {
        return path.compare(0, 1, "/") == 0;
    }
    return !mount_path.empty() && path.compare(0, mount_path.size(), mount_path) == 0 &&
           path.size() > mount_path.size() && path[mount_path.size()] == '/';
}

} // namespace

std::vector<ExcludedFile> getExcludedFileFromSnapshot(const std::string& bdev)
{
    std::vector<ExcludedFile> files;

    std::vector<std::string> driver_files;
    if (SnapshotDriver::getInstance().getSnapshotMetaFile(bdev, driver_files) != 0) {
        AB_LOG_ERR(kComponent, "Failed to get snapshot meta file of device '%s'", bdev.c_str());
    } else {
        for (std::string& path : driver_files) {
            files.emplace_back(std::move(path), nullptr);
        }
    }

    std::vector<std::string> swap_files;
    if (getSwapFiles(bdev, swap_files) != 0) {
        AB_LOG_ERR(kComponent, "Failed to get swap files for '%s'", bdev.c_str());
        return files;
    }
    std::string mount_path;
    if (getMountPath(bdev, mount_path) != 0) {
        AB_LOG_ERR(kComponent, "Failed to get mount path of '%s'", bdev.c_str());
        return files;
    }
    for (const std::string& swap_file : swap_files) {
        // A swap file reached through another mount of the device cannot be named relative to
        // this one; its blocks then stay in the backup rather than wrong blocks being left out.
        if (!isBelow(swap_file, mount_path)) {
            continue;
        }
        std::string relative = swap_file.substr(mount_path.size());
        // Cutting `/` off `/swapfile` also takes the leading slash, whereas `/mnt/data/swap`
        // becomes `/swap` by itself.
        if (mount_path == "/") {
            relative = "/" + relative;
        }
        files.emplace_back(std::move(relative), swapDataBlockFilter);
    }
    return files;
}

} // namespace agentbackuputils
