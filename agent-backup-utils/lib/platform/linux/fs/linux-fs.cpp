#include <agent-backup-utils/platform/linux/fs/linux-fs.h>

#include "mount-point.h"

#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/platform/process-util.h>
#include <agent-backup-utils/utils/log.h>

#include <sys/mount.h>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kUmountWaitMs = 300;
constexpr int kMaxUmountWaits = 5;

} // namespace

bool LinuxFS::isMounted() const
{
    std::string mount_path;
    return getMountPath(_bdev, mount_path) == 0 && !mount_path.empty();
}

int LinuxFS::mount(const std::string& path) const
{
    std::string mount_path;
    if (getMountPath(_bdev, mount_path) != 0) {
        AB_LOG_ERR(kComponent, "Failed to get mount path of '%s'", _bdev.c_str());
        return -1;
    }
    if (!mount_path.empty()) {
        return 0;
    }
    if (!path.empty() && path.front() != '/') {
        AB_LOG_ERR(kComponent, "path is not absolute path");
        return -1;
    }
    const UniqueFd target = openMountPoint(path);
    if (!target) {
        return -1;
    }
    std::string fs_type;
    getFileSystem(_bdev, fs_type);
    const char* data = fs_type == "xfs" ? "nouuid,norecovery" : "";
    // Mount on the directory that was checked, not on a path that could be swapped meanwhile.
    const std::string pinned = "/proc/self/fd/" + std::to_string(target.get());
    return ::mount(_bdev.c_str(), pinned.c_str(), fs_type.c_str(), MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, data);
}

int LinuxFS::umount() const
{
    std::string mount_path;
    if (getMountPath(_bdev, mount_path) != 0 || mount_path.empty()) {
        return 0;
    }
    for (int waits = 0; ::umount2(mount_path.c_str(), UMOUNT_NOFOLLOW) != 0; ++waits) {
        AB_LOG_ERR(kComponent, "Failed to umount %s, sleep 300 ms", mount_path.c_str());
        if (waits == kMaxUmountWaits) {
            AB_LOG_ERR(kComponent, "Sleep %d times, but still can't umount %s", kMaxUmountWaits, mount_path.c_str());
            return -1;
        }
        sleep(kUmountWaitMs);
    }
    return 0;
}

} // namespace agentbackuputils
