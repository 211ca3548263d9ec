#include "orvik/os/unix_io.h"

#include <fcntl.h>

namespace orvik::os {

int fallocate(FileHandle fd, int mode, uint64_t offset, uint64_t len)
{
    return ::fallocate(fd, mode, static_cast<off_t>(offset), static_cast<off_t>(len));
}

} // namespace orvik::os
