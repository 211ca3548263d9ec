#include "orvik/scoped_resource/scoped_shm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/claim_directory.h"
#include "orvik/os/fixed_name.h"
#include "orvik/plain_name.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_mmap.h"
#include "orvik/util/sprintf.h"

namespace orvik {

const Path ScopedSharedMem::_SharemMemDirParentPath("/tmp");
const std::string ScopedSharedMem::SharemMemDirName("orvik_shm");
const Path ScopedSharedMem::SharemMemDirPath = Path(_SharemMemDirParentPath).join(SharemMemDirName);
std::mutex ScopedSharedMem::ChownMutex;

namespace {

constexpr mode_t ShareMemDirMode = 0755;
constexpr const char* PreparingSuffix = ".preparing";

// The user PrepareAndSetOwnShareMemDir handed the directory to, whose directory is as good as ours; root until then.
std::atomic<uid_t> handedTo{0};

std::string unsafeDirText(const struct stat& st)
{
    return orvik::util::sprintf("unsafe shared memory dir[%s], uid[%u], mode[%o]",
                                ScopedSharedMem::SharemMemDirPath.c_str(), static_cast<unsigned>(st.st_uid),
                                static_cast<unsigned>(st.st_mode));
}

// Another user's directory, or one others can write, would let them plant or swap blocks.
void checkShareMemDir(const struct stat& st, uid_t alsoTrusted)
{
    if (!os::isSafeDirectory(st, alsoTrusted)) {
        ORVIK_THROW(orvik::exception::NoPerm, "%s", unsafeDirText(st).c_str());
    }
}

void checkShareMemDir()
{
    struct stat st {};
    if (::lstat(ScopedSharedMem::SharemMemDirPath.c_str(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat shared memory dir[%s]", ScopedSharedMem::SharemMemDirPath.c_str());
    }
    checkShareMemDir(st, handedTo);
}

// The directory made when missing; what another local user put at its name (while no process of ours had made it)
// is moved aside and the directory made again.
void claimShareMemDir(uid_t alsoTrusted)
{
    os::claimDirectoryOrThrow(ScopedSharedMem::SharemMemDirPath, ShareMemDirMode, alsoTrusted,
                              "failed to create shared memory dir", unsafeDirText);
}

Path prepareShareMemPath(const std::string& name)
{
    if (!detail::isPlainName(name)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid shared memory name[%s]", name.c_str());
    }
    claimShareMemDir(handedTo);
    return get_shared_memory_path(name);
}

} // namespace

Path get_shared_memory_relative_path(const std::string& name)
{
    return Path(ScopedSharedMem::SharemMemDirName).join(name);
}

Path get_shared_memory_path(const std::string& name)
{
    return Path(ScopedSharedMem::SharemMemDirPath).join(name);
}

ScopedSharedMem::ScopedSharedMem(const std::string& name, int oflag, mode_t mode, size_t size, int prot, int flags,
                                 off_t offset)
    : ScopedSharedMem(prepareShareMemPath(name), oflag, mode, size, prot, flags, static_cast<int64_t>(offset))
{}

ScopedSharedMem::ScopedSharedMem(const Path& shmPath, int oflag, mode_t mode, size_t size, int prot, int flags,
                                 int64_t offset)
    : _name(shmPath.basename().str()), _size(size)
{
    // The destructor finds the file again by its name in the directory.
    if (!detail::isPlainName(_name) || shmPath.dirname() != SharemMemDirPath) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid shm path[%s]", shmPath.c_str());
    }
    checkShareMemDir();

    const int safeFlags = oflag | O_NOFOLLOW | O_CLOEXEC;
    std::optional<ScopedFd> fd;
    if ((oflag & O_CREAT) != 0) {
        const Path workingPath = Path(shmPath).concat(PreparingSuffix);
        if ((oflag & O_EXCL) == 0) {
            // Left by a creator that died half-way; only O_EXCL callers want to hear about it.
            ::unlink(workingPath.c_str());
        }
        fd.emplace(workingPath, safeFlags | O_EXCL, mode);
        const uint64_t fileLength = static_cast<uint64_t>(offset) + size;
        struct stat st {};
        if (::ftruncate(fd->get(), static_cast<off_t>(fileLength)) != 0 || ::fstat(fd->get(), &st) != 0 ||
            ::rename(workingPath.c_str(), shmPath.c_str()) != 0) {
            const int err = errno;
            ::unlink(workingPath.c_str());
            ORVIK_THROW_ERRNO_VALUE(err, "failed to prepare sized fd, shm path: [%s], sizeShm: [%zu]", shmPath.c_str(),
                                    size);
        }
        _created = true;
        _createdDev = st.st_dev;
        _createdIno = st.st_ino;
    } else {
        fd.emplace(shmPath, safeFlags, mode);
    }

    try {
        _pmem = std::make_unique<ScopedMmap>(fd->get(), shmPath, offset, size, prot, flags, false, std::nullopt);
    } catch (...) {
        if (_created) {
            _removeCreatedFile();
        }
        throw;
    }
}

ScopedSharedMem::~ScopedSharedMem()
{
    if (_created) {
        _removeCreatedFile();
    }
}

void ScopedSharedMem::_removeCreatedFile() const noexcept
{
    const Path path = get_shared_memory_path(_name);
    struct stat st {};
    int err = 0;
    if (::lstat(path.c_str(), &st) != 0) {
        err = errno;
    } else if (st.st_dev != _createdDev || st.st_ino != _createdIno) {
        return; // the name now belongs to a newer block
    } else if (::unlink(path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0 && err != ENOENT && std::uncaught_exceptions() == 0) {
        ORVIK_LOG_ERROR("failed to unlink shm path: [%s], err[%s]", path.c_str(), std::strerror(err));
    }
}

void* ScopedSharedMem::get() const
{
    return _pmem->get();
}

const void* ScopedSharedMem::cget() const
{
    return _pmem->cget();
}

bool ScopedSharedMem::isReadOnly() const
{
    return _pmem->isReadOnly();
}

void ScopedSharedMem::bzero()
{
    std::memset(get(), 0, _size);
}

void ScopedSharedMem::unlinkShmFile()
{
    const Path path = get_shared_memory_path(_name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        ORVIK_THROW_ERRNO("unlink path[%s]", path.c_str());
    }
}

size_t ScopedSharedMem::removeFiles(const std::function<bool(const std::string& name)>& pick)
{
    const int fd = ::open(SharemMemDirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return 0;
        }
        ORVIK_THROW_ERRNO("failed to open shared memory dir[%s]", SharemMemDirPath.c_str());
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const int err = errno;
        ::close(fd);
        ORVIK_THROW_ERRNO_VALUE(err, "failed to list shared memory dir[%s]", SharemMemDirPath.c_str());
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat shared memory dir[%s]", SharemMemDirPath.c_str());
    }
    checkShareMemDir(st, handedTo);
    size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat file {};
        if (name == "." || name == ".." || ::fstatat(fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(file.st_mode) || !pick(name)) {
            continue;
        }
        if (::unlinkat(fd, name.c_str(), 0) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            ORVIK_LOG_ERROR("failed to unlink shm path: [%s/%s], err[%s]", SharemMemDirPath.c_str(), name.c_str(),
                            std::strerror(errno));
        }
    }
    return removed;
}

void ScopedSharedMem::PrepareAndSetOwnShareMemDir(uid_t owner, gid_t group)
{
    std::lock_guard lock(ChownMutex);
    claimShareMemDir(owner);
    const ScopedFd dir(SharemMemDirPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat shared memory dir[%s]", SharemMemDirPath.c_str());
    }
    // Already handed to `owner` by an earlier call: doing it again is no risk.
    checkShareMemDir(st, owner);
    if (::fchown(dir.get(), owner, group) != 0) {
        ORVIK_THROW_ERRNO("chown fail for: uid: [%d], gid: [%d]", static_cast<int>(owner), static_cast<int>(group));
    }
    handedTo = owner;
}

} // namespace orvik
