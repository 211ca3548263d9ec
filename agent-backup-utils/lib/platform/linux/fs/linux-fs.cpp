#include <agent-backup-utils/platform/linux/fs/linux-fs.h>

#include "device-read.h"
#include "device-size.h"
#include "mount-point.h"

#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/platform/process-util.h>
#include <agent-backup-utils/utils/log.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kUmountWaitMs = 300;
constexpr int kMaxUmountWaits = 5;

// Mount options that keep the kernel from replaying a journal or log: a replay writes to the
// device, and the reader must describe the device as it is.
const char* readOnlyMountData(const std::string& fs_type)
{
    if (fs_type == "xfs") {
        return "nouuid,norecovery";
    }
    if (fs_type == "ext3" || fs_type == "ext4") {
        return "noload";
    }
    return "";
}

} // namespace

LinuxFS::~LinuxFS()
{
    closeDevice();
    releaseOwnMount();
}

int LinuxFS::openDevice(const std::string& bdev, int flags)
{
    closeDevice();
    m_device = UniqueFd(::open(bdev.c_str(), flags | O_CLOEXEC));
    if (!m_device) {
        return -errno;
    }
    m_device_size = readableSize(m_device.get());
    return 0;
}

int LinuxFS::closeDevice()
{
    m_device_size = 0;
    return m_device.reset();
}

int LinuxFS::readDevice(uint64_t offset, void* buf, size_t size, size_t& done) const
{
    done = 0;
    if (!m_device || offset > m_device_size) {
        return -EINVAL;
    }
    // Past the end nothing is read: a device never grows under the reader.
    const bool beyond_end = size > m_device_size - offset;
    const int result = readFully(m_device.get(), offset, buf, beyond_end ? m_device_size - offset : size, done);
    return result != 0 ? result : beyond_end ? -EIO : 0;
}

int LinuxFS::readDevice(uint64_t offset, void* buf, size_t size) const
{
    size_t done = 0;
    return readDevice(offset, buf, size, done);
}

LinuxFS::FileLookup LinuxFS::lookupFile(const std::string& path)
{
    FileLookup result;
    if (path.empty() || path.front() != '/') {
        result.error = LookupError::NotAbsolute;
        return result;
    }
    std::string mount_path;
    // Without a successful init there is no device to look up.
    if (_bdev.empty() || getMountPath(_bdev, mount_path) != 0) {
        result.error = LookupError::NoMountPoint;
        return result;
    }
    if (mount_path.empty()) {
        const std::string own_mount_path = "/tmp" + _bdev;
        if (LinuxFS::mount(own_mount_path) != 0 || getMountPath(_bdev, mount_path) != 0 || mount_path.empty()) {
            result.error = LookupError::MountFailed;
            result.error_number = errno;
            return result;
        }
        // Someone else may have mounted the device meanwhile; only our own mount is ours to remove.
        m_need_umount = mount_path == own_mount_path;
    }
    result.full_path = mount_path + path;
    const size_t relative = path.find_first_not_of('/');
    const std::string below_root = relative == std::string::npos ? "." : path.substr(relative);
    // The inode is read from this device: the walk stays on the mounted file system and follows no
    // symbolic link, not even as the last component.
    const UniqueFd root(::open(mount_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const UniqueFd file(
        root ? static_cast<int>(::syscall(SYS_openat2, root.get(), below_root.c_str(), &how, sizeof(how))) : -1);
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0) {
        const int error = errno;
        result.error = error == ELOOP   ? LookupError::SymbolicLink
                       : error == EXDEV ? LookupError::OtherDevice
                                        : LookupError::StatFailed;
        result.error_number = error;
        return result;
    }
    if (S_ISLNK(st.st_mode)) {
        result.error = LookupError::SymbolicLink;
        result.error_number = ELOOP;
        return result;
    }
    result.inode = st.st_ino;
    result.mode = st.st_mode;
    return result;
}

int LinuxFS::releaseOwnMount()
{
    if (!m_need_umount) {
        return 0;
    }
    m_need_umount = false;
    return LinuxFS::umount();
}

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
    const char* data = readOnlyMountData(fs_type);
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
