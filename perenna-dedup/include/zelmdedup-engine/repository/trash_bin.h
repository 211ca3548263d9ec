// Discarding repository areas without deleting them in place: an item is renamed into a trash bin
// under a unique name (one atomic step), and the slow recursive removal runs in a detached
// "/bin/rm -rf" that the caller does not wait for. The bin is used through its descriptor only, so
// nothing on the way can be swapped while an item moves in or is removed.
#pragma once

#include <cstdint>
#include <string>

namespace orvik {
class Path;
}

namespace DedupEngine {

// Moves `path` into `binPath` as "<name>_<pid>_<sec>.<nsec>", where name is `trashName` or, when
// that is empty, the last component of `path`; then hands to removal every trashed entry of that
// name except the `preserveCount` newest. `path` must lie inside the bin's parent directory and
// must not contain the bin. The bin is created (0700) when missing; one that another user owns, or
// that is no directory, is refused (NoPerm); one of ours gets mode 0700. Failures of the clearing
// are only logged.
void moveToTrashBin(const orvik::Path& path, bool blIgnoreMissing, uint32_t preserveCount, const orvik::Path& binPath,
                    const std::string& trashName);

// Replaces the bin by a fresh empty one and removes the old one in the background; a missing bin
// is left alone.
void clearTrashBin(const orvik::Path& binPath);

} // namespace DedupEngine
