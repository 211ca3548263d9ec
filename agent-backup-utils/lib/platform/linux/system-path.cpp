#include <agent-backup-utils/platform/linux/disk-util.h>

namespace agentbackuputils {

bool isBootPath(const std::string& path)
{
    return path == "/boot" || path.compare(0, 6, "/boot/") == 0;
}

bool isSystemPath(const std::string& path)
{
    return path == "/" || isBootPath(path);
}

bool isEFIPath(const std::string& path)
{
    return path == "/boot/efi";
}

bool isSystemDrivePath(const std::string& path)
{
    return path == "/";
}

bool isSupportFileSystem(const std::string& fs_type)
{
    return fs_type == "ext2" || fs_type == "ext3" || fs_type == "ext4" || fs_type == "xfs";
}

} // namespace agentbackuputils
