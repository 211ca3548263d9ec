#include "zelmdedup-engine/util/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/os/unix_io.h"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "orvik/utility"

namespace DedupEngine {

namespace {

constexpr int MaxRenameRetries = 5;

// A copy is never more open than its source, nor more than a data file.
mode_t copyModeOf(const orvik::ScopedFd& src)
{
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to fstat[%s]", src.getPath().c_str());
    }
    return st.st_mode & 0644;
}

void copyFile(const orvik::Path& src, const orvik::Path& dst, int createFlag)
{
    const orvik::ScopedFd in(src, O_RDONLY | O_CLOEXEC);
    const orvik::ScopedFd out(dst, O_WRONLY | O_CREAT | O_CLOEXEC | createFlag, copyModeOf(in));
    copyFd(in, out, 0);
}

// Whether `path` exists; only a missing path is an answer of no.
bool targetExists(const orvik::Path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        ORVIK_THROW_ERRNO("failed to lstat[%s]", path.c_str());
    }
    return false;
}

// A rename refused for permission is retried: another process (a scanner, a backup of the
// directory) may hold the target for a moment.
void renameIntoPlace(const orvik::Path& temporary, const orvik::Path& path)
{
    for (int retry = 0;; ++retry) {
        try {
            forceRename(temporary, path);
            return;
        } catch (const orvik::exception::NoPerm&) {
            if (retry == MaxRenameRetries) {
                throw;
            }
            ORVIK_LOG_ERROR("failed to rename [%s] to [%s], err: NoPerm, retry[%d]", temporary.c_str(), path.c_str(),
                            retry);
            orvik::sleep(1);
        }
    }
}

} // namespace

void safeUnlink(const orvik::Path& path)
{
    if (orvik::os::unlink(path.c_str()) != 0) {
        ORVIK_THROW_ERRNO("unlink path[%s]", path.c_str());
    }
}

void forceUnlink(const orvik::Path& path)
{
    if (orvik::os::unlink(path.c_str()) != 0 && errno != ENOENT) {
        ORVIK_THROW_ERRNO("unlink path[%s]", path.c_str());
    }
}

void safeRename(const orvik::Path& src, const orvik::Path& dst)
{
    struct stat st {};
    const int ret = ::lstat(dst.c_str(), &st);
    if (ret == 0) {
        ORVIK_THROW_ERRNO_VALUE(EEXIST, "file should not exist [%s], ret[%d]", dst.c_str(), ret);
    }
    if (errno != ENOENT) {
        ORVIK_THROW_ERRNO("file should not exist [%s], ret[%d]", dst.c_str(), ret);
    }
    if (orvik::os::rename(src.c_str(), dst.c_str()) != 0) {
        ORVIK_THROW_ERRNO("rename src[%s], dst[%s]", src.c_str(), dst.c_str());
    }
}

void forceRename(const orvik::Path& src, const orvik::Path& dst)
{
    if (orvik::os::rename(src.c_str(), dst.c_str()) != 0) {
        ORVIK_THROW_ERRNO("failed to force rename file [%s] to [%s]", src.c_str(), dst.c_str());
    }
}

void safeCopy(const orvik::Path& src, const orvik::Path& dst)
{
    copyFile(src, dst, O_EXCL);
}

void forceCopy(const orvik::Path& src, const orvik::Path& dst)
{
    copyFile(src, dst, O_TRUNC);
}

uint64_t copyFd(const orvik::ScopedFd& src, const orvik::ScopedFd& dst, size_t limit)
{
    const uint64_t length = limit == 0 ? std::numeric_limits<uint64_t>::max() : limit;
    return orvik::os::sendfile(src.get(), length, dst.get());
}

void renameWrite(const orvik::Path& path, int openFlag, const std::function<void(orvik::ScopedFd&)>& writeFunc,
                 mode_t mode)
{
    const bool create = (openFlag & O_CREAT) != 0;
    const bool exclusive = (openFlag & O_EXCL) != 0;
    const bool truncate = (openFlag & O_TRUNC) != 0;
    // The target matters only when it must exist, must not exist, or gives the starting content.
    const bool exists = (!create || exclusive || !truncate) && targetExists(path);
    if (!exists && !create) {
        ORVIK_THROW_ERRNO_VALUE(ENOENT, "failed to open[%s], file not exists", path.c_str());
    }
    if (exists && exclusive) {
        ORVIK_THROW(orvik::exception::FileExist, "failed to open[%s], file exists", path.c_str());
    }

    // A unique sibling: two writers of one path never write into the same temporary file.
    // Leftovers of killed writers of this path go first (ScopedTempFile); the descriptor that
    // created the file is the one written, so nothing can swap the file in between.
    orvik::ScopedTempFile temporary(orvik::Path(path).concat(".temp.XXXXXX"));
    orvik::ScopedFd fd(temporary.releaseFileDescripter(), temporary.getPath());
    if (::fchmod(fd.get(), mode) != 0) {
        ORVIK_THROW_ERRNO("failed to chmod[%s]", temporary.getPath().c_str());
    }
    if (!truncate && exists) {
        const orvik::ScopedFd current(path, O_RDONLY | O_CLOEXEC);
        copyFd(current, fd, 0);
        fd.lseek(0, SEEK_SET);
    }
    writeFunc(fd);
    // Small critical files (keys, commit ids): the content must be on disk before the name is.
    fd.fsync();
    renameIntoPlace(temporary.getPath(), path);
    temporary.preserve();
    orvik::os::syncDirectoryOf(path);
}

} // namespace DedupEngine
