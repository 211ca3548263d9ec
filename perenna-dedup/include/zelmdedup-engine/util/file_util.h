// File replacement and the safe and forced unlink, rename and copy of the engine. Errors come
// from the errno of the failed call (FileNotExist, FileExist, NoPerm, ...).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace orvik {
class Path;
class ScopedFd;
} // namespace orvik

namespace DedupEngine {

// Unlinks; a missing file is an error.
void safeUnlink(const orvik::Path& path);
// Unlinks; a missing file is not an error.
void forceUnlink(const orvik::Path& path);
// Renames only onto a missing destination.
void safeRename(const orvik::Path& src, const orvik::Path& dst);
// Renames, replacing the destination.
void forceRename(const orvik::Path& src, const orvik::Path& dst);
// Copies into a new file; an existing destination is refused.
void safeCopy(const orvik::Path& src, const orvik::Path& dst);
// Copies into the destination, replacing its content.
void forceCopy(const orvik::Path& src, const orvik::Path& dst);
// Copies `limit` bytes (0: up to the end of src) between the current positions; returns the count.
uint64_t copyFd(const orvik::ScopedFd& src, const orvik::ScopedFd& dst, size_t limit);

// Replaces `path` by what `writeFunc` writes into a uniquely named sibling, which is synced and
// renamed into place: readers see the old file or the new one, never a mix, also after a crash.
// `openFlag` takes the access mode and O_CREAT, O_EXCL, O_TRUNC; without O_TRUNC `writeFunc` gets
// a copy of the current content, positioned at 0. The file gets `mode`; pass 0600 for keys.
// On failure the old file is unchanged and the sibling is removed.
void renameWrite(const orvik::Path& path, int openFlag, const std::function<void(orvik::ScopedFd&)>& writeFunc,
                 mode_t mode = 0644);

} // namespace DedupEngine
