#include "zelmdedup-agent/worker/socket_dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fixed_name.h"
#include "orvik/util/sprintf.h"

namespace DedupAgent::Worker {

namespace {

constexpr mode_t SocketDirMode = 0700;

// Why what held the folder's name cannot be the folder.
std::string refusalOf(const orvik::Path& dir, const struct stat& st)
{
    if (!S_ISDIR(st.st_mode)) {
        return orvik::util::sprintf("refuse socket directory[%s]: not a directory", dir.c_str());
    }
    return orvik::util::sprintf("refuse unsafe directory[%s], owner[%u], mode[%o]", dir.c_str(),
                                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
}

} // namespace

orvik::Path prepareSocketDir()
{
    const orvik::Path dir(SZ_SOCKET_DIR);
    // Another local user may have taken the name while no worker ran: what they put there is moved aside.
    const std::optional<orvik::os::FixedNameClaim> claim = orvik::os::claimDirectory(dir, SocketDirMode, 0);
    if (!claim) {
        const int error = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && !orvik::os::isSafeDirectory(st, 0)) {
            ORVIK_THROW(orvik::exception::NoPerm, "%s", refusalOf(dir, st).c_str());
        }
        ORVIK_THROW_ERRNO_VALUE(error, "failed to create directory[%s]", dir.c_str());
    }
    if (claim->displaced.st_mode != 0) {
        ORVIK_LOG_WARNING("%s: moved aside to [%s]", refusalOf(dir, claim->displaced).c_str(), claim->aside.c_str());
    }
    return dir;
}

} // namespace DedupAgent::Worker
