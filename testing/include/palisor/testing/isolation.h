// Runs a test body in a private mount namespace with tmpfs over fixed system paths.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace palisor::testing {

// Runs `body` in a forked child that has its own private mount namespace with a fresh tmpfs over
// each of `paths` (the tmpfs keeps the mode of an existing one; a missing mount point is made inside
// the namespace only, on a private copy of its nearest existing directory whose entries stay the
// machine's), so code that works on fixed system paths runs for real without touching the machine.
// One of the product's fixed folders in /tmp is a fresh empty folder of /tmp's own file system
// instead, on a private copy of /tmp: the product never uses a name there that something is mounted
// at. Marks the test skipped when not root. Put all of the test's work inside `body`.
void runInPrivateMounts(const std::vector<std::string>& paths, const std::function<void()>& body);

// Like runInPrivateMounts, but each of `paths` keeps its content under a writable overlay whose upper layer is a
// tmpfs: the body can change files such as /etc/passwd or add tools to /usr/sbin, and nothing reaches the machine.
void runInPrivateOverlays(const std::vector<std::string>& paths, const std::function<void()>& body);

// Runs `body` in a forked child that has its own private mount namespace in which each of `paths` (existing
// directories) is bind-mounted over itself read-only: writes there fail with EROFS, for root too.
// Marks the test skipped when not root.
void runWithReadOnlyPaths(const std::vector<std::string>& paths, const std::function<void()>& body);

// Runs `body` in a forked child that dropped to the unprivileged user 65534 (nobody), for
// permission-denied cases that root would bypass. Marks the test skipped when not root.
void runAsUnprivileged(const std::function<void()>& body);

inline constexpr unsigned kUnprivilegedId = 65534;

} // namespace palisor::testing
