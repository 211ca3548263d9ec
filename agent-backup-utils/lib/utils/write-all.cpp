/*
 * Loops over write(2), moving past the bytes each call accepted, so a short write resumes where it
 * stopped; a zero length succeeds without a call.
 */
#include "write-all.h"

#include <unistd.h>

#include <cerrno>

namespace agentbackuputils::detail {

bool writeAll(int fd, const void* data, size_t length)
{
    const auto* next = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, next, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        next += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace agentbackuputils::detail
