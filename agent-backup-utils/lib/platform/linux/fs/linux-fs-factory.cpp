/*
 * Chooses the reader class from the file system name that getFileSystem reports for the device,
 * with one class serving ext2, ext3 and ext4. The reader is returned before its init has run.
 */
#include <agent-backup-utils/platform/linux/fs/btrfs.h>
#include <agent-backup-utils/platform/linux/fs/ext.h>
#include <agent-backup-utils/platform/linux/fs/linux-fs.h>
#include <agent-backup-utils/platform/linux/fs/xfs.h>

#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/utils/log.h>

namespace agentbackuputils::LinuxFSFactory {

std::unique_ptr<LinuxFS> createNewLinuxFS(const std::string& bdev)
{
    std::string fs_type;
    getFileSystem(bdev, fs_type);
    if (fs_type == "ext2" || fs_type == "ext3" || fs_type == "ext4") {
        return std::make_unique<ExtFileSystem>();
    }
    if (fs_type == "xfs") {
        return std::make_unique<XfsFileSystem>();
    }
    if (fs_type == "btrfs") {
        return std::make_unique<Btrfs>();
    }
    // An empty or unlisted name ends here, and the caller must handle the null.
    AB_LOG_ERR("default_component", "Wrong bitmap fs type");
    return nullptr;
}

} // namespace agentbackuputils::LinuxFSFactory
