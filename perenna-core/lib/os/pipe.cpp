/*
 * Thin wrappers over the POSIX pipe calls: errors stay in errno, and byte counts are narrowed to
 * int.
 */
#include "orvik/os/pipe.h"

#include <unistd.h>

namespace orvik::os::pipe {

int create(int* pipefd)
{
    return ::pipe(pipefd);
}

int read(int fd, void* buf, size_t sizeBuf)
{
    return static_cast<int>(::read(fd, buf, sizeBuf));
}

int write(int fd, const void* buf, size_t sizeBuf)
{
    return static_cast<int>(::write(fd, buf, sizeBuf));
}

int close(int fd)
{
    return ::close(fd);
}

} // namespace orvik::os::pipe
