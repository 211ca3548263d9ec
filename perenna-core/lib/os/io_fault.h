// The fault the test hook of fs_util.h asks for at the next call: an errno value, or 0 to run it.
#pragma once

#include <cstddef>

#include "orvik/os/fs_util.h"

namespace orvik::os {

int injectedIoFault(IoCall call, FileHandle fd, size_t& request);

} // namespace orvik::os
