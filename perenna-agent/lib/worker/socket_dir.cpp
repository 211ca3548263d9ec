#include "zelmdedup-agent/worker/socket_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/util/sprintf.h"

namespace DedupAgent::Worker {

namespace {

constexpr mode_t SocketDirMode = 0700;

// The folder made or found at `dir`: a directory (no link) of root or of this process's user that neither group nor
// others may write, with its exact mode when made just now; the refusal's text otherwise.
std::string checkSocketDir(const orvik::Path& dir)
{
    const bool created = ::mkdir(dir.c_str(), SocketDirMode) == 0;
    if (!created && errno != EEXIST) {
        ORVIK_THROW_ERRNO("failed to create directory[%s]", dir.c_str());
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat[%s]", dir.c_str());
    }
    if (!S_ISDIR(st.st_mode)) {
        return orvik::util::sprintf("refuse socket directory[%s]: not a directory", dir.c_str());
    }
    const orvik::ScopedFd opened(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    // The creation mask may have narrowed a directory made just now; the mode is exact.
    if (created && ::fchmod(opened.get(), SocketDirMode) != 0) {
        ORVIK_THROW_ERRNO("failed to chmod[%s]", dir.c_str());
    }
    if (::fstat(opened.get(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat[%s]", dir.c_str());
    }
    const bool trustedOwner = st.st_uid == 0 || st.st_uid == ::geteuid();
    if (!trustedOwner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return orvik::util::sprintf("refuse unsafe directory[%s], owner[%u], mode[%o]", dir.c_str(),
                                    static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    }
    return {};
}

} // namespace

orvik::Path prepareSocketDir()
{
    const orvik::Path dir(SZ_SOCKET_DIR);
    std::string refusal = checkSocketDir(dir);
    if (refusal.empty()) {
        return dir;
    }
    // Another local user took the name while no worker ran: what they put there is moved aside, once.
    const std::string aside = orvik::os::moveAside(dir);
    if (!aside.empty()) {
        ORVIK_LOG_WARNING("%s: moved aside to [%s]", refusal.c_str(), aside.c_str());
        refusal = checkSocketDir(dir);
    }
    if (!refusal.empty()) {
        ORVIK_THROW(orvik::exception::NoPerm, "%s", refusal.c_str());
    }
    return dir;
}

} // namespace DedupAgent::Worker
