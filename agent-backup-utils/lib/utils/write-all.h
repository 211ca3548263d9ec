#pragma once

#include <cstddef>

namespace agentbackuputils::detail {

// Writes all `length` bytes, retrying short and interrupted writes; false with errno set on failure.
bool writeAll(int fd, const void* data, size_t length);

} // namespace agentbackuputils::detail
