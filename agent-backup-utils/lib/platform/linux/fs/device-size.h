#pragma once

#include <cstdint>

namespace agentbackuputils {

// Bytes readable through the descriptor: the size of a block device or of an image file; 0 for
// anything else or when it cannot be told.
uint64_t readableSize(int fd);

} // namespace agentbackuputils
