// The shared-memory blocks a worker's stream sessions make in /tmp/orvik_shm, named after their root and their
// worker, and their removal once that worker is gone.
#pragma once

#include <cstddef>
#include <string>

#include "orvik/path.h"

namespace DedupAgent::Worker {

// The start of the name of every session block of `root`: the pid of the worker that made it follows the
// session's address.
std::string sessionMemoryPrefix(const std::string& root);

// Removes the session blocks of `root` that another worker made, and their half-made ".preparing" files. Call it
// only while holding the root (WorkerLock::holdRoot): no other worker of the root can then be alive. Returns how
// many went; a directory that is not safe to use is left alone (logged).
size_t removeDeadWorkersMemory(const orvik::Path& root);

} // namespace DedupAgent::Worker
