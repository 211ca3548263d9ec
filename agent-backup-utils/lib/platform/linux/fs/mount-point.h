#pragma once

#include <agent-backup-utils/platform/linux/fs/unique-fd.h>

#include <string>

namespace agentbackuputils {

// Opens the directory `path` for use as a mount point, creating missing directories (mode 0755)
// on the way. Every component must be a real directory (no symlink) owned by root or by us and
// not writable by group or others unless sticky, so nobody else can redirect the mount. In a shared
// folder such as /tmp the name is claimed in one step (orvik::os::claimDirectory): what another user
// put there is moved aside. Logs and returns an empty descriptor on failure.
UniqueFd openMountPoint(const std::string& path);

} // namespace agentbackuputils
