/*
 * Owns a file descriptor and does its reads and writes through the os helpers. Calls that use the
 * descriptor's position go through retryFromStartPosition, so a repeated attempt covers the same
 * bytes; pread names its offset and can simply be repeated, while pwrite is attempted here once.
 * The secure reads build on the plain ones and turn a short count into an exception.
 */
#include "orvik/scoped_resource/scoped_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/os/unix_io.h"

namespace orvik {

namespace {

// A descriptor never leaks into a child, and a path we create is never one a link points to.
int withSafeDefaults(int openFlag)
{
    openFlag |= O_CLOEXEC;
    if ((openFlag & O_CREAT) != 0) {
        openFlag |= O_NOFOLLOW;
    }
    return openFlag;
}

} // namespace

ScopedFd::ScopedFd(const Path& path, int openFlag, mode_t mode) : _path(path)
{
    if (_path.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: empty db path");
    }
    // The mode counts only when the call creates the file, and the umask still applies. O_NOFOLLOW
    // guards just the last component of the path; links in its parent directories are followed.
    _fh = ::open(_path.c_str(), withSafeDefaults(openFlag), mode);
    if (_fh < 0) {
        ORVIK_THROW_ERRNO("failed to open[%s][%d]", _path.c_str(), openFlag);
    }
}

// Takes over a descriptor that is already open: once constructed, this object closes it, so the
// caller must not.
ScopedFd::ScopedFd(os::FileHandle adopted, const Path& path) : _path(path), _fh(adopted)
{
    if (_fh < 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid file handle[%d] for [%s]", _fh, _path.c_str());
    }
}

ScopedFd ScopedFd::ownRegularFile(const Path& path, int openFlag, mode_t mode)
{
    const os::FileHandle fd = os::openOwnRegularFile(path, openFlag, mode);
    if (fd < 0) {
        ORVIK_THROW_ERRNO("open [%s] as a regular file of this user failed", path.c_str());
    }
    return ScopedFd(fd, path);
}

// The source keeps -1, which the destructor takes as nothing to close; otherwise both objects
// would close the same number.
ScopedFd::ScopedFd(ScopedFd&& other) noexcept : _path(std::move(other._path)), _fh(std::exchange(other._fh, -1)) {}

ScopedFd::~ScopedFd()
{
    if (_fh != -1 && os::close(_fh) != 0) {
        const int err = errno;
        ORVIK_LOG_ERROR("failed to close file[%s] file handle:[%d] errno:[%s]", _path.c_str(), _fh, std::strerror(err));
    }
}

void ScopedFd::retryFromStartPosition(const std::function<void()>& io) const
{
    // A failed attempt may have moved the position; the next one goes back to where the first
    // began. Pipes and sockets have no position (-1): there is nothing to go back to.
    const off_t start = ::lseek(get(), 0, SEEK_CUR);
    bool isRetry = false;
    IORetryDecorator(
        [&] {
            // If a 50-byte write starts at 100 and fails after 30 bytes, the position is 130. The
            // retry returns to 100 and writes all 50 again, instead of leaving a repeated
            // fragment. The first attempt needs no seek.
            if (isRetry && start >= 0) {
                lseek(start, SEEK_SET);
            }
            isRetry = true;
            io();
        },
        getPath());
}

size_t ScopedFd::read(char* stBuf, size_t cbBuf) const
{
    // Each attempt overwrites the count, so the result is that of the attempt that succeeded.
    size_t count = 0;
    retryFromStartPosition([&] { count = os::readAdv(get(), stBuf, cbBuf); });
    return count;
}

size_t ScopedFd::pread(char* stBuf, size_t cbBuf, uint64_t offset) const
{
    size_t count = 0;
    // pread does not move the descriptor's position, so there is nothing to restore between
    // attempts.
    IORetryDecorator([&] { count = os::preadAdv(get(), stBuf, cbBuf, offset); }, getPath());
    return count;
}

size_t ScopedFd::secureRead(char* stBuf, size_t cbBuf) const
{
    const size_t cbRead = read(stBuf, cbBuf);
    // For data whose length is known in advance: a file that ends early is reported as
    // DataCorrupt, not as a smaller count. The buffer may be partly filled by then.
    if (cbRead != cbBuf) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "cbRead[%zu] not equal to cbBuf[%zu]", cbRead, cbBuf);
    }
    return cbBuf;
}

size_t ScopedFd::securePread(char* stBuf, size_t cbBuf, uint64_t offset) const
{
    const size_t cbRead = pread(stBuf, cbBuf, offset);
    if (cbRead != cbBuf) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "cbRead[%zu] not equal to cbBuf[%zu] offset[%lu]", cbRead, cbBuf,
                    static_cast<unsigned long>(offset));
    }
    return cbBuf;
}

void ScopedFd::write(const char* stBuf, size_t cbBuf) const
{
    retryFromStartPosition([&] { os::writeAdv(get(), stBuf, cbBuf); });
}

void ScopedFd::pwrite(const char* stBuf, size_t cbBuf, uint64_t offset) const
{
    try {
        os::pwriteAdv(get(), stBuf, cbBuf, offset);
    } catch (...) {
        ORVIK_LOG_ERROR("failed to pwrite [%s]", _path.c_str());
        // Rethrows the same exception with its type intact; the catch only adds the path to the
        // log.
        throw;
    }
}

void ScopedFd::writev(const iovec* iov, int iovcnt) const
{
    retryFromStartPosition([&] { os::writevAdv(get(), iov, iovcnt); });
}

uint64_t ScopedFd::lseek(int64_t offset, int whence) const
{
    const off_t position = ::lseek(get(), static_cast<off_t>(offset), whence);
    if (position < 0) {
        ORVIK_THROW_ERRNO("failed to lseek[%s], offset[%ld], whence[%d]", getPath().c_str(), static_cast<long>(offset),
                          whence);
    }
    // The result is measured from the start of the file whatever whence was, so an offset of 0
    // with SEEK_CUR reads the current position.
    return static_cast<uint64_t>(position);
}

uint64_t ScopedFd::getSize() const
{
    // fstat leaves the position alone, unlike measuring with a seek to the end.
    struct stat st {};
    if (::fstat(get(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to fstat[%s]", getPath().c_str());
    }
    return static_cast<uint64_t>(st.st_size);
}

void ScopedFd::fsync() const
{
    os::fsyncAdv(get(), getPath());
}

} // namespace orvik
