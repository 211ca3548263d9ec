#include <agent-backup-utils/platform/linux/fs/linux-fs.h>
#include <agent-backup-utils/platform/linux/fs/xfs.h>

#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/utils/log.h>

namespace agentbackuputils::LinuxFSFactory {

std::unique_ptr<LinuxFS> createNewLinuxFS(const std::string& bdev)
{
    std::string fs_type;
    getFileSystem(bdev, fs_type);
    if (fs_type == "xfs") {
        return std::make_unique<XfsFileSystem>();
    }
    AB_LOG_ERR("default_component", "Wrong bitmap fs type");
    return nullptr;
}

} // namespace agentbackuputils::LinuxFSFactory
