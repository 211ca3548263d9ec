#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "file-op/file_op_internal.h"
#include "perenna-client/file-op.h"
#include "perenna-client/random_generator.h"

namespace {

constexpr long kCifsMagic = 0xFF534D42;
constexpr long kNfsMagic = 0x6969;

// Read and written from any thread without a lock.
std::atomic<uid_t> ownerUid{static_cast<uid_t>(-1)};
std::atomic<gid_t> ownerGid{static_cast<gid_t>(-1)};

FSFileType typeOf(mode_t mode)
{
    if (S_ISREG(mode)) {
        return FS_FILE_TYPE_REGULAR;
    }
    if (S_ISDIR(mode)) {
        return FS_FILE_TYPE_DIRECTORY;
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return FS_FILE_TYPE_DEVICE;
    }
    if (S_ISLNK(mode)) {
        return FS_FILE_TYPE_SYMLINK;
    }
    if (S_ISFIFO(mode)) {
        return FS_FILE_TYPE_FIFO;
    }
    if (S_ISSOCK(mode)) {
        return FS_FILE_TYPE_SOCKET;
    }
    return -1;
}

} // namespace

bool FSFileInfo::operator==(const FSFileInfo& other) const
{
    return exists == other.exists && size == other.size && mtime == other.mtime && type == other.type &&
           path == other.path && name == other.name;
}

int FSGetInfo(const std::string& path, FSFileInfo& info)
{
    if (path.empty()) {
        return -1;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            return -2;
        }
        const auto now = static_cast<int32_t>(std::time(nullptr));
        info.exists = false;
        info.atime = now;
        info.mtime = now;
        info.path = path;
        info.size = 0;
        info.type = FS_FILE_TYPE_REGULAR;
        info.uid = 0;
        info.gid = 0;
        info.mode = 0;
        return 0;
    }
    const FSFileType type = typeOf(status.st_mode);
    if (type < 0) {
        return -2;
    }
    info.exists = true;
    info.atime = static_cast<int32_t>(status.st_atime);
    info.mtime = static_cast<int32_t>(status.st_mtime);
    info.path = path;
    info.size = status.st_size;
    info.uid = status.st_uid;
    info.gid = status.st_gid;
    info.mode = status.st_mode;
    info.type = type;
    FSGetFullPath(info.path);
    return 0;
}

bool FSExists(const std::string& path)
{
    return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

bool FSIsAccessDenied(const std::string& path, int mode)
{
    return ::access(path.c_str(), mode) != 0 && (errno == EACCES || errno == EPERM);
}

bool FSHasAccess(const std::string& path, int mode)
{
    return !FSIsAccessDenied(path, mode);
}

FILE* FSOpenFile(const std::string& path, const char* mode)
{
    return std::fopen(path.c_str(), mode);
}

int FSSetTimes(const std::string& path, int64_t atime, int64_t mtime)
{
    const utimbuf times{static_cast<time_t>(atime), static_cast<time_t>(mtime)};
    return ::utime(path.c_str(), &times) == 0 ? 0 : -1;
}

void FSSetOwner(uid_t uid, gid_t gid)
{
    ownerUid = uid;
    ownerGid = gid;
}

int FSApplyOwner(const std::string& path)
{
    return ::chown(path.c_str(), ownerUid, ownerGid) == 0 ? 0 : -1;
}

int FSCreateTempFile(const std::string& dir, std::string& path)
{
    char name[4096];
    std::snprintf(name, sizeof(name), "%s/XXXXXX", dir.c_str());
    // A failed mkstemp may leave random characters in the buffer.
    const std::string pattern = name;
    const int fd = ::mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        FILE_OP_ERROR("mkstemp(%s): %s", pattern.c_str(), std::strerror(errno));
        return -1;
    }
    ::close(fd);
    path = name;
    if (::chmod(name, 0644) != 0) {
        FILE_OP_WARNING("chmod(%s): %s", name, std::strerror(errno));
    }
    return 0;
}

int FSRandomName(const std::string& prefix, std::string& name)
{
    name = RandomGenerator::getInstance().randomName(prefix);
    return name.empty() ? -1 : 0;
}

int FSGetFullPath(std::string& path)
{
    FILE_OP_DEBUG(" org path [%s]", path.c_str());
    const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return -1;
    }
    path = resolved.get();
    FILE_OP_DEBUG(" get full path [%s]", path.c_str());
    return 0;
}

bool isMountPoint(const std::string& path)
{
    struct statfs status {};
    if (::statfs(path.c_str(), &status) != 0) {
        FILE_OP_ERROR("isMountPoint: Failed to get file system info '%s'. %s", path.c_str(), std::strerror(errno));
        return false;
    }
    const auto magic = static_cast<unsigned long>(status.f_type) & 0xFFFFFFFFUL;
    return magic == static_cast<unsigned long>(kCifsMagic) || magic == static_cast<unsigned long>(kNfsMagic);
}

int fileop::applyOwnerOfCreated(const std::string& path)
{
    const uid_t uid = ownerUid;
    const gid_t gid = ownerGid;
    if (uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1)) {
        return 0;
    }
    return ::chown(path.c_str(), uid == static_cast<uid_t>(-1) ? ::geteuid() : uid,
                   gid == static_cast<gid_t>(-1) ? ::getegid() : gid) == 0
               ? 0
               : -1;
}
