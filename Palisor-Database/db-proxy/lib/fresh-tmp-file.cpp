#include "fresh-tmp-file.h"

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <orvik/os/fixed_name.h>

#include <unistd.h>

namespace dbproxy {

void createFreshTmpFile(const std::string& path, std::optional<uid_t> owner)
{
    const std::optional<orvik::os::FixedNameClaim> claim = orvik::os::claimFile(path, 0600);
    if (!claim) {
        throw agentbackuputils::exception::InternalError("Cant not open file in path: %s", path.c_str());
    }
    if (!claim->aside.empty()) {
        AB_LOG_WARNING("default_component", "moved [%s] of uid[%u], mode[%o] aside to [%s]", path.c_str(),
                       static_cast<unsigned>(claim->displaced.st_uid), static_cast<unsigned>(claim->displaced.st_mode),
                       claim->aside.c_str());
    }
    // The name is ours now and nobody else may rename it in a sticky /tmp: its own entry is changed, never a link.
    if (owner && *owner != ::geteuid() && ::lchown(path.c_str(), *owner, static_cast<gid_t>(-1)) != 0) {
        throw agentbackuputils::exception::InternalError("Cant not open file in path: %s", path.c_str());
    }
}

} // namespace dbproxy
