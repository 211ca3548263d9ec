// A temporary directory that is removed with its contents unless kept or moved.
#pragma once

#include "orvik/path.h"

namespace orvik {

// A new, uniquely named directory (mode 0700) that is removed with everything in it when the object
// goes out of scope, unless it was kept (preserve) or moved to its final place (rename).
class ScopedTempFolder {
public:
    // Empty path: a directory in /tmp; a path ending in "XXXXXX": that template; any other path: a
    // sibling named after it, e.g. /d/work.XXXXXX.
    explicit ScopedTempFolder(const Path& path = Path());
    virtual ~ScopedTempFolder();
    ScopedTempFolder(const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

    static Path getDefaultTempName();
    // A folder below the data volume's temporary directory (created when missing); `path` is the
    // name template relative to it.
    static ScopedTempFolder createDataVolumeScopedTempFolder(const Path& path);

    // Empty when nothing is owned.
    Path getPath() const { return _path; }
    // Removes the owned directory; on failure it stays owned.
    void unlink();
    // Keeps the directory on disk and gives up ownership.
    Path preserve();
    // Moves the directory to `target` (absent or an empty directory) and gives up ownership; on
    // failure it stays owned.
    void rename(const Path& target);

protected:
    void create(const Path& path);
    bool isValid() const noexcept { return !_path.empty(); }

private:
    Path _path;
};

} // namespace orvik
