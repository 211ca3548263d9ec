#include "orvik/scoped_resource/scoped_temp_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace orvik {

namespace {

constexpr const char* kUniqueSuffix = "XXXXXX";
constexpr const char* kDefaultDirectory = "/tmp";
constexpr const char* kDefaultNameTemplate = "scoped_temp_file.XXXXXX";

Path nameTemplate(const Path& path)
{
    if (path.empty()) {
        return Path(kDefaultDirectory).join(kDefaultNameTemplate);
    }
    if (path.str().ends_with(kUniqueSuffix)) {
        return path;
    }
    return Path(path).concat(".").concat(kUniqueSuffix);
}

// Whether `fd` is still the file `name` in `dirFd` names.
bool isFileAt(int fd, int dirFd, const char* name)
{
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Removes `name` when it is a file of ours that no live writer holds locked.
void removeIfAbandoned(int dirFd, const char* name)
{
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && isFileAt(fd, dirFd, name)) {
        ORVIK_LOG_WARNING("removing temporary file[%s] left by a writer that did not finish", name);
        ::unlinkat(dirFd, name, 0);
    }
    ::close(fd);
}

// Leftovers of the same template: the template's text with its six unique characters filled.
void removeAbandonedSiblings(const Path& pattern)
{
    const std::string prefix = pattern.basename().str().substr(0, pattern.basename().str().size() - 6);
    try {
        ScopedDir dir(pattern.dirname());
        for (const char* name = dir.read(); name != nullptr; name = dir.read()) {
            const std::string_view entry(name);
            if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix)) {
                removeIfAbandoned(dir.getFd(), name);
            }
        }
    } catch (const orvik::exception::Exception&) {
        // Only tidying: the creation below reports a directory that cannot be used.
    }
}

// A new locked file from `pattern`; the lock is taken only once the file is still in place, so a
// concurrent tidying never removes a live file.
int createLocked(const Path& pattern, std::string& name)
{
    for (;;) {
        name = pattern.str();
        // Close-on-exec so that the descriptor does not leak into child processes.
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            ORVIK_THROW_ERRNO("Can not mkstemp [%s]", pattern.c_str());
        }
        struct stat opened {};
        struct stat named {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &opened) == 0 && ::lstat(name.c_str(), &named) == 0 &&
            opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
            return fd;
        }
        ::close(fd);
    }
}

} // namespace

void removeAbandonedFile(const Path& path) noexcept
{
    const int dirFd = ::open(path.dirname().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return;
    }
    removeIfAbandoned(dirFd, path.basename().c_str());
    ::close(dirFd);
}

ScopedTempFile::ScopedTempFile(const Path& path, bool closeFirst)
{
    const Path pattern = nameTemplate(path);
    if (!path.empty()) {
        removeAbandonedSiblings(pattern);
    }
    std::string name;
    _fd = createLocked(pattern, name);
    _path = Path(name);
    if (closeFirst) {
        close();
    }
}

ScopedTempFile::~ScopedTempFile()
{
    close();
    unlink();
    dropLock();
}

void ScopedTempFile::close() noexcept
{
    if (_fd < 0) {
        return;
    }
    // While the file is ours its lock must stay, or a writer of the same template would take it
    // for a leftover: the descriptor is only hidden.
    if (isValid() && _lockFd < 0) {
        _lockFd = _fd;
    } else {
        os::close(_fd);
    }
    _fd = -1;
}

void ScopedTempFile::dropLock() noexcept
{
    if (_lockFd >= 0) {
        os::close(_lockFd);
        _lockFd = -1;
    }
}

os::FileHandle ScopedTempFile::releaseFileDescripter() noexcept
{
    return std::exchange(_fd, -1);
}

void ScopedTempFile::unlink() noexcept
{
    if (isValid()) {
        ::unlink(_path.c_str());
        _path.clear();
        dropLock();
    }
}

Path ScopedTempFile::preserve()
{
    if (!isValid()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid temp file");
    }
    Path kept = std::exchange(_path, Path());
    close();
    dropLock();
    return kept;
}

void ScopedTempFile::rename(const Path& target)
{
    if (!isValid()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid temp file");
    }
    if (target == _path) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "rename to the same path[%s]", _path.c_str());
    }
    if (os::rename(_path.c_str(), target.c_str()) != 0) {
        ORVIK_THROW_ERRNO("failed to rename[%s -> %s]", _path.c_str(), target.c_str());
    }
    _path.clear();
    close();
    dropLock();
}

} // namespace orvik
