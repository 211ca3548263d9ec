// Which process holds a file's whole-file lock (flock), as the kernel's lock table shows it.
#pragma once

#include <sys/types.h>

#include "orvik/path.h"

namespace DedupAgent::Worker {

// The pid of the process that took the granted flock of `path`; -1 where the table does not tell (no such lock, a
// holder outside this process's pid namespace, a file system whose lock entries name another device).
pid_t flockHolderOf(const orvik::Path& path);

} // namespace DedupAgent::Worker
