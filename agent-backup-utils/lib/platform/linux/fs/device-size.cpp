/*
 * Tells a descriptor's size from fstat, or from an ioctl for block devices, whose st_size does not
 * hold their capacity.
 */
#include "device-size.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstddef>

namespace agentbackuputils {

uint64_t readableSize(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return 0;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        return ::ioctl(fd, BLKGETSIZE64, &size) == 0 ? size : 0;
    }
    return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace agentbackuputils
