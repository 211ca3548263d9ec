// The fault the test hook of fs_util.h asks for at the next call: an errno value, or 0 to run it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "orvik/os/fs_util.h"

namespace orvik::os {

// `offset` is where a positioned transfer's bytes begin, which the hook may ask for with ioFaultOffset().
int injectedIoFault(IoCall call, FileHandle fd, size_t& request, std::optional<uint64_t> offset = std::nullopt);

} // namespace orvik::os
