// The thaw of the volumes a snapshot run froze, for a tool killed before it thawed them: every write to such a volume
// would wait until the next boot. Only what the tool could have frozen is thawed, the file systems of the request's
// volumes on what volume discovery finds, so that a freeze someone else holds elsewhere is left to them. Everything is
// learnt from the kernel's tables; nothing is written, since a write to a frozen file system never returns.
#include <Snapshot/platform/linux/disk-analyzer.h>
#include <Volume-Info-Manager/platform/linux/volume-info-manager.h>
#include <agent-backup-utils/platform/linux/disk-util.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "orvik/logger.h"
#include "snapshot-step/snapshot_util.h"

namespace {

// Thaws the file system of one mount, when its path still reaches it and it is frozen.
void thaw(const agentbackuputils::MountEntry& mount)
{
    const int fd = ::open(mount.dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    // A path mounted over reaches another file system, which is not the request's.
    if (::fstat(fd, &st) == 0 && st.st_dev == mount.device) {
        // A file system that is not frozen refuses the thaw with EINVAL: nothing was left frozen there.
        if (::ioctl(fd, FITHAW, 0) == 0) {
            ORVIK_LOG_WARNING("Thawed volume %s that the snapshot tool left frozen", mount.dst.c_str());
        } else if (errno != EINVAL) {
            ORVIK_LOG_ERROR("Failed to thaw volume %s: %s", mount.dst.c_str(), std::strerror(errno));
        }
    }
    ::close(fd);
}

} // namespace

void SnapshotUtil::thawVolumesOf(const snapshot::RunSnapshotRequest& request)
{
    std::vector<agentbackuputils::MountEntry> mounts;
    if (agentbackuputils::getMountList(mounts) != 0) {
        ORVIK_LOG_ERROR("Cannot read the mount table: no volume thawed");
        return;
    }
    // The tool's own rule for the volumes a task selects: every one for bare metal, else by mount path.
    Snapshot::DiskAnalyzer selection;
    selection.setSourceType(request.task().source_type());
    selection.setCustomVolumes({request.task().custom_volume().begin(), request.task().custom_volume().end()});
    for (const agentbackuputils::MountEntry& mount : mounts) {
        if (selection.isVolumeInCustomList(mount.dst) && isDiscoveredVolumeDevice(mount.device)) {
            thaw(mount);
        }
    }
}
