// The directory of the worker's sockets. Whoever creates it makes it private to root; one that
// another user owns or may write to is never used, since they could swap a socket there.
#pragma once

#include "orvik/path.h"

namespace DedupAgent::Worker {

inline constexpr const char* SZ_SOCKET_DIR = "/tmp/zelmdedup-engine";

// Makes SZ_SOCKET_DIR a directory (no link) of root or of this process's user that neither group nor
// others may write: the one there, or a new one of mode 0700 in place of whatever else held the name,
// which is moved aside (orvik::os::claimDirectory). NoPerm when what holds it cannot be moved.
orvik::Path prepareSocketDir();

} // namespace DedupAgent::Worker
