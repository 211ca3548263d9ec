// The trusted-path rule of loaded code: the snapshot driver loader's and the Oracle proxy's backend modules.
#pragma once

#include <string>

namespace agentbackuputils {

// Resolves an absolute library path and accepts it only when the file and every directory above
// it are owned by root and not writable by group or others, so that nobody but root can choose
// the code that gets loaded. On refusal `reason` tells why.
bool resolveTrustedLibraryPath(const std::string& path, std::string& resolved, std::string& reason);

} // namespace agentbackuputils
