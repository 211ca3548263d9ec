// One step of a batch of file moves by which files staged in a write area are committed into the
// repository, and the lists of such steps that writers of staged files hand to the committer.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace orvik {
class Path;
}

namespace DedupEngine {

struct MoveFile {
    enum ACTION : uint16_t {
        // Copies through a temporary file, replacing the destination.
        FORCE_CLONE = 0,
        // Replaces an existing destination.
        FORCE_RENAME = 1,
        // Refuses an existing destination.
        SAFE_RENAME = 2,
        // Removes the destination, which must exist.
        SAFE_UNLINK = 3,
        // Removes the destination if it exists.
        FORCE_UNLINK = 4,
    };
};

struct FileMoved {
    FileMoved() = default;
    FileMoved(const orvik::Path& src, const orvik::Path& dst, MoveFile::ACTION act);

    bool operator==(const FileMoved&) const = default;

    // Not used by the unlink actions.
    std::string srcPath;
    std::string dstPath;
    MoveFile::ACTION action = MoveFile::FORCE_CLONE;
};

using FileMovedList = std::list<FileMoved>;

// Appended to the destination while a clone is being copied.
inline constexpr const char* MOVE_TEMP_SUFFIX = ".rename_temp";

// Carries out one step. `isRollback` replays a batch after an interrupted run: a step whose
// source is already gone counts as done, and unlinking an already missing file is no error.
void moveFile(const FileMoved& f, bool isRollback);

} // namespace DedupEngine
