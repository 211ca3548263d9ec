// The thaw of the volumes a snapshot run froze, for a tool that ended without thawing them (killed while a file
// system was frozen): every write to such a volume would wait until the next boot.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "orvik/logger.h"
#include "platform/snaptool/snapshot_util.h"

namespace {

// The mount points of file systems on block devices, from the kernel's mount table (octal escapes kept: such a
// path is opened as the table spells it, and one that does not open is passed over).
std::set<std::string> blockDeviceMounts()
{
    std::set<std::string> mounts;
    std::ifstream table("/proc/self/mounts");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string source;
        std::string target;
        fields >> source >> target;
        if (source.rfind("/dev/", 0) == 0 && !target.empty()) {
            mounts.insert(target);
        }
    }
    return mounts;
}

// The mount points the request asked the tool to snapshot.
std::set<std::string> volumesOf(const snapshot::RunSnapshotRequest& request)
{
    const snapshot::Task& task = request.task();
    switch (task.source_type()) {
    case snapshot::BACKUP_SOURCE_CUSVOL:
        return {task.custom_volume().begin(), task.custom_volume().end()};
    case snapshot::BACKUP_SOURCE_SYSVOL: {
        std::set<std::string> volumes{"/"};
        if (task.include_boot_partition()) {
            const std::set<std::string> mounted = blockDeviceMounts();
            for (const char* boot : {"/boot", "/boot/efi"}) {
                if (mounted.count(boot) != 0) {
                    volumes.insert(boot);
                }
            }
        }
        return volumes;
    }
    default:
        return blockDeviceMounts();
    }
}

} // namespace

void SnapshotUtil::thawVolumesOf(const snapshot::RunSnapshotRequest& request)
{
    for (const std::string& volume : volumesOf(request)) {
        const int fd = ::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // A file system that is not frozen refuses the thaw with EINVAL: nothing was left frozen there.
        if (::ioctl(fd, FITHAW, 0) == 0) {
            ORVIK_LOG_WARNING("Thawed volume %s that the snapshot tool left frozen", volume.c_str());
        } else if (errno != EINVAL) {
            ORVIK_LOG_ERROR("Failed to thaw volume %s: %s", volume.c_str(), std::strerror(errno));
        }
        ::close(fd);
    }
}
