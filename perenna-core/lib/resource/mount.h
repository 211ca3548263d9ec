#pragma once

#include <stdio.h>

#include <map>

#include "orvik/path.h"

namespace orvik::resource {

// An open mount table, closed with endmntent.
class mntentPtr {
public:
    explicit mntentPtr(const Path& path);
    ~mntentPtr();
    mntentPtr(const mntentPtr&) = delete;
    mntentPtr& operator=(const mntentPtr&) = delete;

    operator FILE*() const { return _file; }

private:
    FILE* _file;
};

// How many mount-table entries each mount point has, as of construction or the last update.
// Not locked: one thread updates it while no other reads it.
class MountedMap {
public:
    explicit MountedMap(const Path& path);

    // On an error the previous snapshot stays.
    void update();
    // Exact Path comparison: 'a//b' equals 'a/b', 'a/b/' does not.
    bool isMounted(const Path& mountPoint) const;
    unsigned int count(const Path& mountPoint) const;

private:
    Path _mountInfoPath;
    std::map<Path, unsigned int> _mountedMap;
};

} // namespace orvik::resource
