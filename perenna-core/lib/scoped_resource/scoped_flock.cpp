/*
 * Holds an advisory flock for the lifetime of an object. ScopedFdFlock locks a descriptor that
 * someone else owns, while ScopedFlock opens the file and locks its own.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace orvik {

ScopedFdFlock::ScopedFdFlock(const ScopedFd& fd, int operation, bool ignoreInterupt) : _fd(fd)
{
    // LOCK_NB is masked only for the check, so LOCK_EX | LOCK_NB passes while LOCK_UN is refused.
    const int kind = operation & ~LOCK_NB;
    if (kind != LOCK_SH && kind != LOCK_EX) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad flock operation [%d]", operation);
    }
    while (::flock(_fd.get(), operation) != 0) {
        // With LOCK_NB, a lock held elsewhere fails with EWOULDBLOCK and throws here.
        if (!(ignoreInterupt && errno == EINTR)) {
            ORVIK_THROW_ERRNO("Error:locking file [%s] failed", _fd.getPath().c_str());
        }
    }
}

ScopedFdFlock::~ScopedFdFlock()
{
    if (::flock(_fd.get(), LOCK_UN) != 0) {
        const int err = errno;
        ORVIK_LOG_ERROR("pid[%d], fd[%d] unlocking file[%s] failed, errno[%s]", static_cast<int>(::getpid()), _fd.get(),
                        _fd.getPath().c_str(), std::strerror(err));
    }
}

// The lock is a member, so it is released before the base closes the descriptor. The file must
// already exist.
ScopedFlock::ScopedFlock(const Path& path, int operation, bool ignoreInterupt)
    : ScopedFd(path, O_RDWR | O_NOFOLLOW), _lock(*this, operation, ignoreInterupt)
{}

} // namespace orvik
