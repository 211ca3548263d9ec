/*
 * Fills a buffer from a descriptor by repeating pread until the size is reached, the file ends or
 * a real error comes.
 */
#include "device-read.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

namespace agentbackuputils {

int readFully(int fd, uint64_t offset, void* buf, size_t size, size_t& done)
{
    done = 0;
    // Tested by subtraction, since offset + size could wrap before the comparison.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - size) {
        return -EINVAL;
    }
    auto* bytes = static_cast<unsigned char*>(buf);
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -errno;
        }
        if (n == 0) {
            return -EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace agentbackuputils
