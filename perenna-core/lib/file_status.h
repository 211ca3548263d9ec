#pragma once

#include <cstdint>

namespace orvik {

// State of a repository file as the backup server reports it.
enum class FileStatus : uint8_t {
    Initialized = 0,
    Written = 1,
    Complete = 2,
    Compacted = 3,
    Corrupted = 4,
    Tainted = 5,
};

} // namespace orvik
