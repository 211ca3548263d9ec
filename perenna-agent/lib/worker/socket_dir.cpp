#include "zelmdedup-agent/worker/socket_dir.h"

#include <sys/stat.h>

#include "orvik/os/claim_directory.h"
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
    orvik::os::claimDirectoryOrThrow(dir, SocketDirMode, 0, "failed to create directory",
                                     [&](const struct stat& held) { return refusalOf(dir, held); });
    return dir;
}

} // namespace DedupAgent::Worker
