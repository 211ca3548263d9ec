#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include <cerrno>
#include <cstring>

namespace orvik {

namespace {

constexpr int MaxCreateAttempts = 3;

Path workingPathOf(const Path& finalPath)
{
    return Path(finalPath).concat(".open");
}

// Whether the open file is still the one the path names (nobody removed or replaced it).
bool isFileAt(int fd, const Path& path)
{
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// True when `fd` is locked by us and is still the file at its path.
bool lockInPlace(const ScopedFd& fd)
{
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return false; // another writer judged it stale and is removing it
    }
    return isFileAt(fd.get(), fd.getPath());
}

// A working file nobody holds locked was left by a writer that died: remove it. Returns false
// when a live writer holds it.
bool removeIfAbandoned(const Path& workingPath)
{
    const int fd = ::open(workingPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT; // gone meanwhile: just try again
    }
    bool abandoned = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        abandoned = isFileAt(fd, workingPath);
        if (abandoned) {
            ORVIK_LOG_ERROR("removing working file[%s] left by a writer that did not finish", workingPath.c_str());
            os::unlink(workingPath.c_str());
        }
    }
    ::close(fd);
    return abandoned;
}

ScopedFd createWorkingFile(const Path& finalPath, int openFlag, mode_t mode)
{
    const Path workingPath = workingPathOf(finalPath);
    for (int attempt = 1;; ++attempt) {
        try {
            ScopedFd fd(workingPath, openFlag | O_CREAT | O_EXCL, mode);
            if (lockInPlace(fd)) {
                return fd;
            }
        } catch (const orvik::exception::FileExist&) {
            if (attempt >= MaxCreateAttempts || !removeIfAbandoned(workingPath)) {
                throw;
            }
        }
        if (attempt >= MaxCreateAttempts) {
            ORVIK_THROW(orvik::exception::FileExist, "failed to open[%s], working file busy", workingPath.c_str());
        }
    }
}

[[noreturn]] void throwLstatFailure(const Path& finalPath, int lstatErrno)
{
    if (lstatErrno == ENOENT) {
        ORVIK_THROW_ERRNO_VALUE(lstatErrno, "failed to open[%s], file not exists", finalPath.c_str());
    }
    ORVIK_THROW_ERRNO_VALUE(lstatErrno, "failed to lstat[%s]", finalPath.c_str());
}

// Whether the final path may be replaced under `openFlag`.
void checkFinalPath(const Path& finalPath, int openFlag)
{
    struct stat st {};
    const bool exists = ::lstat(finalPath.c_str(), &st) == 0;
    const int lstatErrno = exists ? 0 : errno;
    const bool create = (openFlag & O_CREAT) != 0;
    if ((openFlag & O_EXCL) != 0) {
        if (exists) {
            ORVIK_THROW(orvik::exception::FileExist, "failed to open[%s], file exists", finalPath.c_str());
        }
        if (lstatErrno != ENOENT || !create) {
            throwLstatFailure(finalPath, lstatErrno);
        }
        return;
    }
    if ((openFlag & O_TRUNC) == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "rename without O_TRUNC flag[%s][%d]", finalPath.c_str(),
                    openFlag);
    }
    if (!create && !exists) {
        throwLstatFailure(finalPath, lstatErrno);
    }
}

void removeWorkingFile(const Path& workingPath)
{
    if (os::unlink(workingPath.c_str()) != 0) {
        ORVIK_LOG_ERROR("failed to unlink[%s]", workingPath.c_str());
    }
}

} // namespace

ScopedAtomicFd::ScopedAtomicFd(const Path& path, int openFlag, mode_t mode)
    : ScopedFd(createWorkingFile(path, openFlag, mode)), _path(path)
{
    try {
        checkFinalPath(_path, openFlag);
    } catch (...) {
        removeWorkingFile(ScopedFd::_path);
        throw;
    }
}

ScopedAtomicFd::~ScopedAtomicFd()
{
    if (!_committed) {
        // Unfinished or failed: the final file keeps its old content.
        removeWorkingFile(ScopedFd::_path);
    }
}

void ScopedAtomicFd::commit()
{
    const Path& workingPath = ScopedFd::_path;
    // The content must be on disk before the name says it is there.
    fsync();
    if (os::rename(workingPath.c_str(), _path.c_str()) != 0) {
        ORVIK_THROW_ERRNO("failed to rename back[%s]", _path.c_str());
    }
    _committed = true;
    os::syncDirectoryOf(_path);
}

} // namespace orvik
