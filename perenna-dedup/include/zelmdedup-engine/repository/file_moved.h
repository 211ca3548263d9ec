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
        FORCE_CLONE = 0,
        // Replaces an existing destination.
        FORCE_RENAME = 1,
        // Refuses an existing destination.
        SAFE_RENAME = 2,
        SAFE_UNLINK = 3,
        FORCE_UNLINK = 4,
    };
};

struct FileMoved {
    FileMoved() = default;
    FileMoved(const orvik::Path& src, const orvik::Path& dst, MoveFile::ACTION act);

    bool operator==(const FileMoved&) const = default;

    std::string srcPath;
    std::string dstPath;
    MoveFile::ACTION action = MoveFile::FORCE_CLONE;
};

using FileMovedList = std::list<FileMoved>;

}  // namespace DedupEngine
