// A temporary file that is removed unless kept or renamed onto its final name.
#pragma once

#include "orvik/os/file_handle.h"
#include "orvik/path.h"

namespace orvik {

// A new, uniquely named file (mode 0600) that is removed when the object goes out of scope unless it
// was kept (preserve) or moved onto its final name (rename). Created beside the given path, so a
// rename onto that path replaces it in one step. The file is flock-ed while its descriptor is
// open, so that a leftover of a killed writer (unlocked) is told from a live one: creating a file
// from a given path or template first removes such leftovers of the same template.
// Removes `path` when it is a regular file of ours that no live writer holds locked (flock): the
// leftover of a killed writer. Anything else is left alone.
void removeAbandonedFile(const Path& path) noexcept;

class ScopedTempFile {
public:
    // Empty path: a file in /tmp; a path ending in "XXXXXX": that template; any other path: a
    // sibling named after it, e.g. /d/conf.json.XXXXXX. closeFirst closes the descriptor at once
    // (and with it the lock).
    explicit ScopedTempFile(const Path& path = Path(), bool closeFirst = false);
    virtual ~ScopedTempFile();

    ScopedTempFile(const ScopedTempFile&) = delete;
    ScopedTempFile& operator=(const ScopedTempFile&) = delete;

    Path getPath() const { return _path; }
    os::FileHandle getFileDescripter() const noexcept { return _fd; }

    // Closes the descriptor; the file stays owned.
    void close() noexcept;
    // Hands the open (and locked) descriptor to the caller, who closes it; the file stays owned.
    os::FileHandle releaseFileDescripter() noexcept;
    // Removes the owned file; the descriptor stays open.
    void unlink() noexcept;
    // Keeps the file on disk, gives up ownership and closes the descriptor.
    Path preserve();
    // Moves the file onto target and gives up ownership; on failure the file stays owned.
    void rename(const Path& target);

protected:
    bool isValid() const noexcept { return !_path.empty(); }

private:
    void dropLock() noexcept;

    os::FileHandle _fd = -1;
    // The descriptor that holds the lock once `_fd` was closed while the file is still ours.
    os::FileHandle _lockFd = -1;
    Path _path;
};

} // namespace orvik
