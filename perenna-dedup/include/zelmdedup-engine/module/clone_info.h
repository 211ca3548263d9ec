#pragma once

#include <cstddef>
#include <cstdint>

namespace DedupAgent::Backup {

// A range of a file that the server clones from another file.
struct CloneInfo {
    CloneInfo(uint64_t offset, size_t length) : offset(offset), length(length) {}

    uint64_t offset;
    size_t length;
};

} // namespace DedupAgent::Backup
