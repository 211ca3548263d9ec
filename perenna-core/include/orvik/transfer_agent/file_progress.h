// The state of a backup's files on the backup server.
#pragma once

#include <cstdint>

#include "orvik/path.h"

namespace orvik {

// State of a file on the backup server; answers are stored unchecked.
enum class StatFileStatus : int32_t { NotExist = -1, Initialized = 0, Written = 1, Complete = 2 };

// One file of a backup task as the server reports it.
struct FileProgress {
    Path filePath;
    int64_t crtime = 0;
    int64_t mtime = 0;
    uint64_t fileSize = 0;
    uint64_t transferSize = 0;
    uint64_t deltaSize = 0;
    uint64_t block = 0;
    StatFileStatus status = StatFileStatus::NotExist;
};

// A file that a backup references.
struct RefFileStat {
    Path filePath;
    StatFileStatus status = StatFileStatus::NotExist;
    bool deleted = false;
    int64_t mtime = 0;
    int64_t crtime = 0;
};

} // namespace orvik
