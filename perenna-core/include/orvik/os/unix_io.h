#pragma once

#include <cstdint>

#include "orvik/os/file_handle.h"

namespace orvik::os {

// The system call as is: 0, or -1 with errno set.
int fallocate(FileHandle fd, int mode, uint64_t offset, uint64_t len);

} // namespace orvik::os
