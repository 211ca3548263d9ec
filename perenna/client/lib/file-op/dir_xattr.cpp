#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "agent-backup-utils/platform/linux/fs/unique-fd.h"
#include "file-op/file_op_internal.h"
#include "perenna-client/base/pobject.h"
#include "perenna-client/file-op.h"

namespace {

// The kernel's limits on a name list and on one value.
constexpr ssize_t kMaxXattrListSize = 65536;
constexpr ssize_t kMaxXattrValueSize = 65536;

FSFileType typeOfEntry(unsigned char type)
{
    switch (type) {
    case DT_REG:
        return FS_FILE_TYPE_REGULAR;
    case DT_DIR:
        return FS_FILE_TYPE_DIRECTORY;
    case DT_LNK:
        return FS_FILE_TYPE_SYMLINK;
    case DT_CHR:
    case DT_BLK:
        return FS_FILE_TYPE_DEVICE;
    case DT_FIFO:
        return FS_FILE_TYPE_FIFO;
    case DT_SOCK:
        return FS_FILE_TYPE_SOCKET;
    default:
        return FS_FILE_TYPE_UNKNOWN;
    }
}

// The item itself, never through a final link, and only a regular file or a directory: opening a FIFO or a device
// for reading can block or act on the device.
agentbackuputils::UniqueFd openForXattrs(const std::string& path)
{
    agentbackuputils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        FILE_OP_ERROR("open(%s): %s", path.c_str(), std::strerror(errno));
        return fd;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
        FILE_OP_ERROR("open(%s): %s", path.c_str(), "not a regular file or directory");
        return {};
    }
    return fd;
}

} // namespace

FSDirHandle::~FSDirHandle()
{
    FSCloseDir(*this);
}

int FSOpenDir(const std::string& path, int32_t flags, FSDirHandle& handle)
{
    DIR* stream = ::opendir(path.c_str());
    if (stream == nullptr) {
        const int error = errno;
        FILE_OP_ERROR("FSOpenDir: Failed to open directory '%s'. %s", path.c_str(), std::strerror(error));
        return -error;
    }
    FSCloseDir(handle);
    handle.stream = stream;
    handle.path = path;
    handle.flags = flags;
    return 0;
}

int FSReadDir(FSDirHandle& handle, FSDirEntry& entry)
{
    errno = 0;
    const dirent* read = handle.stream == nullptr ? nullptr : ::readdir(handle.stream);
    if (read == nullptr) {
        if (handle.stream == nullptr) {
            errno = EBADF;
        }
        if (errno == 0) {
            return 0;
        }
        const int error = errno;
        FILE_OP_ERROR("FSOpenDir: Failed to read directory '%s'. %s", handle.path.c_str(), std::strerror(error));
        return -error;
    }
    int32_t mtime = 0;
    int64_t size = 0;
    if ((handle.flags & FS_DIR_WITH_INFO) != 0) {
        const std::string full = handle.path + "/" + read->d_name;
        FSFileInfo info;
        if (FSGetInfo(full, info) != 0) {
            FILE_OP_ERROR("FSOpenDir: Failed to get info for '%s'", full.c_str());
            return -1;
        }
        mtime = info.mtime;
        size = info.size;
    }
    entry.name = read->d_name;
    entry.type = typeOfEntry(read->d_type);
    entry.mtime = mtime;
    entry.size = size;
    return 1;
}

void FSCloseDir(FSDirHandle& handle)
{
    if (handle.stream != nullptr) {
        ::closedir(handle.stream);
        handle.stream = nullptr;
    }
    handle.path.clear();
}

int FSGetXattrs(const std::string& path, PObject& record)
{
    const agentbackuputils::UniqueFd fd = openForXattrs(path);
    if (!fd) {
        return -1;
    }
    const ssize_t listSize = ::flistxattr(fd.get(), nullptr, 0);
    if (listSize < 0 || listSize > kMaxXattrListSize) {
        FILE_OP_ERROR("flistxattr(%s): %s", path.c_str(), std::strerror(listSize < 0 ? errno : E2BIG));
        return -1;
    }
    if (listSize == 0) {
        return 0;
    }
    std::vector<char> names(static_cast<size_t>(listSize));
    const ssize_t listed = ::flistxattr(fd.get(), names.data(), names.size());
    if (listed != listSize) {
        FILE_OP_ERROR("flistxattr(%s): %s", path.c_str(), std::strerror(listed < 0 ? errno : ERANGE));
        return -1;
    }
    for (size_t at = 0; at < names.size();) {
        const std::string name(names.data() + at, ::strnlen(names.data() + at, names.size() - at));
        at += name.size() + 1;
        const ssize_t valueSize = ::fgetxattr(fd.get(), name.c_str(), nullptr, 0);
        if (valueSize < 0 || valueSize > kMaxXattrValueSize) {
            FILE_OP_ERROR("fgetxattr(%s): %s", name.c_str(), std::strerror(valueSize < 0 ? errno : E2BIG));
            return -1;
        }
        if (valueSize == 0) {
            FILE_OP_DEBUG("reading xattr '%s' ... 0 byte", name.c_str());
            continue;
        }
        std::vector<unsigned char> value(static_cast<size_t>(valueSize));
        const ssize_t read = ::fgetxattr(fd.get(), name.c_str(), value.data(), value.size());
        if (read != valueSize) {
            FILE_OP_ERROR("fgetxattr(%s): %s, free out the value_buf", name.c_str(),
                          std::strerror(read < 0 ? errno : ERANGE));
            return -1;
        }
        PObject::Binary bytes;
        if (bytes.assign(value.data(), static_cast<uint32_t>(value.size())) != 0) {
            FILE_OP_ERROR("malloc (%s): %s", name.c_str(), std::strerror(ENOMEM));
            return -1;
        }
        record["xattrs"][name] = bytes;
    }
    return 0;
}

int FSSetXattrs(const std::string& path, const PObject& xattrs)
{
    const agentbackuputils::UniqueFd fd = openForXattrs(path);
    if (!fd) {
        return -1;
    }
    for (const auto& [name, value] : xattrs.asObject()) {
        const PObject::Binary& bytes = value.asBinary();
        if (::fsetxattr(fd.get(), name.c_str(), bytes.data(), bytes.size(), 0) != 0) {
            FILE_OP_ERROR("fsetxarrt name[%s]  error!", name.c_str());
            return -1;
        }
    }
    return 0;
}
