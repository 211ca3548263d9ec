#include "mount-point.h"

#include <agent-backup-utils/utils/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";
constexpr mode_t kDirectoryMode = 0755;

bool isTrustedDirectory(int fd, const std::string& shown)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        AB_LOG_ERR(kComponent, "Failed to stat '%s': %s", shown.c_str(), std::strerror(errno));
        return false;
    }
    const bool ownerTrusted = st.st_uid == 0 || st.st_uid == ::geteuid();
    const bool othersCanWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (!S_ISDIR(st.st_mode) || !ownerTrusted || othersCanWrite) {
        AB_LOG_ERR(kComponent, "Refuse to mount on '%s': not a directory kept by root", shown.c_str());
        return false;
    }
    return true;
}

// Opens (creating when missing) the directory `name` below `parent`.
UniqueFd openChild(int parent, const std::string& name, const std::string& shown)
{
    bool created = false;
    if (::mkdirat(parent, name.c_str(), kDirectoryMode) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        AB_LOG_ERR(kComponent, "Failed to mkdirp '%s'", shown.c_str());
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
