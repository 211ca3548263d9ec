#include "mount-point.h"

#include <agent-backup-utils/utils/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <orvik/os/fixed_name.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";
constexpr mode_t kDirectoryMode = 0755;

// A directory of root's (or this user's) in which no one else can rename or remove what is not theirs.
bool isKeptByRoot(const struct stat& st)
{
    const bool ownerTrusted = st.st_uid == 0 || st.st_uid == ::geteuid();
    const bool othersCanWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
    return S_ISDIR(st.st_mode) && ownerTrusted && !othersCanWrite;
}

bool isTrustedDirectory(int fd, const std::string& shown)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        AB_LOG_ERR(kComponent, "Failed to stat '%s': %s", shown.c_str(), std::strerror(errno));
        return false;
    }
    if (!isKeptByRoot(st)) {
        AB_LOG_ERR(kComponent, "Refuse to mount on '%s': not a directory kept by root", shown.c_str());
        return false;
    }
    return true;
}

// A folder every user may add to, where root may rename what others put there: /tmp.
bool isSharedFolder(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
}

// Makes the directory `name` below `parent`, whose path is `shown`, when missing (`created` says whether this call
// made it); false when it cannot. In a shared folder the name is claimed in one step nobody can come between: a
// folder of root's there stays, whatever else holds it is moved aside whole, never followed, written into or
// deleted, and the folder made again. The path reaches the same folder as `parent`: every folder on it was opened
// without following a link and is kept by root.
bool makeChild(int parent, const std::string& name, const std::string& shown, bool& created)
{
    if (!isSharedFolder(parent)) {
        created = ::mkdirat(parent, name.c_str(), kDirectoryMode) == 0;
        if (created || errno == EEXIST) {
            return true;
        }
    } else if (const std::optional<orvik::os::FixedNameClaim> claim =
                   orvik::os::claimDirectory(shown, kDirectoryMode, 0)) {
        if (claim->displaced.st_mode != 0) {
            AB_LOG_WARNING(kComponent, "Moved '%s' of uid %u, mode %o aside to '%s'", shown.c_str(),
                           static_cast<unsigned>(claim->displaced.st_uid),
                           static_cast<unsigned>(claim->displaced.st_mode), claim->aside.c_str());
        }
        return true;
    }
    AB_LOG_ERR(kComponent, "Failed to mkdirp '%s': %s", shown.c_str(), orvik::os::claimFailureReason(errno).c_str());
    return false;
}

// Opens (creating when missing) the directory `name` below `parent`.
UniqueFd openChild(int parent, const std::string& name, const std::string& shown)
{
    bool created = false;
    if (!makeChild(parent, name, shown, created)) {
        return {};
    }
    UniqueFd child(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
        AB_LOG_ERR(kComponent, "Refuse to mount on '%s': %s", shown.c_str(), std::strerror(errno));
        return {};
    }
    // The mode must not depend on the process umask.
    if (created && ::fchmod(child.get(), kDirectoryMode) != 0) {
        AB_LOG_ERR(kComponent, "Failed to mkdirp '%s'", shown.c_str());
        return {};
    }
    if (!isTrustedDirectory(child.get(), shown)) {
        return {};
    }
    return child;
}

} // namespace

UniqueFd openMountPoint(const std::string& path)
{
    if (path.empty() || path.front() != '/') {
        AB_LOG_ERR(kComponent, "Failed to mkdirp '%s'", path.c_str());
        return {};
    }
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current || !isTrustedDirectory(current.get(), "/")) {
        return {};
    }
    std::string shown;
    size_t begin = 1;
    while (begin < path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string name = path.substr(begin, end - begin);
        begin = end + 1;
        if (name.empty()) {
            continue;
        }
        shown += "/" + name;
        if (name == "." || name == "..") {
            AB_LOG_ERR(kComponent, "Refuse to mount on '%s': relative component", shown.c_str());
            return {};
        }
        current = openChild(current.get(), name, shown);
        if (!current) {
            return {};
        }
    }
    return current;
}

} // namespace agentbackuputils
