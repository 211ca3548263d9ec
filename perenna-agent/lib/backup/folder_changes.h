// Waits that end early when a file is put in place: a poller of a file another process publishes by rename wakes as
// soon as it lands instead of at the end of its interval.
#pragma once

#include <string>

#include "orvik/path.h"

namespace DedupAgent::Backup {

class FolderChanges {
public:
    // Watches the folder of `file` for `file` renamed into it or closed after writing; without a watch each wait
    // lasts in full.
    explicit FolderChanges(const orvik::Path& file);
    ~FolderChanges();
    FolderChanges(const FolderChanges&) = delete;
    FolderChanges& operator=(const FolderChanges&) = delete;

    // At most `milliseconds`, through the core's sleep while a hook replaces it; ends early on a change.
    void wait(int milliseconds);

private:
    // True when one of the changes read names the file.
    bool readChanges();

    const std::string _name;
    int _fd = -1;
};

} // namespace DedupAgent::Backup
