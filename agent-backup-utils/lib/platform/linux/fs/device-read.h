#pragma once

#include <cstddef>
#include <cstdint>

namespace agentbackuputils {

// Reads exactly `size` bytes at byte `offset` of `fd` with pread(2), retrying interrupted and
// partial reads; `done` gets the bytes read. 0, or a negative errno (-EIO when the file ends
// first). Never moves the descriptor's file position.
int readFully(int fd, uint64_t offset, void* buf, size_t size, size_t& done);

} // namespace agentbackuputils
