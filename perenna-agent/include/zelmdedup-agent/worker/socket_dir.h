// The directory of the worker's sockets. Whoever creates it makes it private to root; one that
// another user owns or may write to is never used, since they could swap a socket there.
#pragma once

#include "orvik/path.h"

namespace DedupAgent::Worker {

inline constexpr const char* SZ_SOCKET_DIR = "/tmp/zelmdedup-engine";

// Creates SZ_SOCKET_DIR 0700 when missing and checks it: a directory (no link) of root or of this
// process's user that neither group nor others may write; NoPerm otherwise.
orvik::Path prepareSocketDir();

} // namespace DedupAgent::Worker
