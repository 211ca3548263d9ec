#include "owned_fd.h"

#include <unistd.h>

namespace orvik::process::detail {

void OwnedFd::reset(int fd)
{
    if (_fd >= 0) {
        ::close(_fd);
    }
    _fd = fd;
}

} // namespace orvik::process::detail
