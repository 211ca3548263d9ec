#include "mount-point.h"

#include <agent-backup-utils/utils/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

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

// Renames what holds `name` in a shared folder to "<name>.taken-<random>", never replacing anything, so that another
// local user cannot keep a fixed mount point there from us; what they put there stays as it is. False with errno.
bool moveAside(int parent, const std::string& name, const std::string& shown)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct stat held {};
    if (::fstatat(parent, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    std::random_device random;
    for (int tries = 0; tries < 8; ++tries) {
        std::string aside = name + ".taken-";
        for (int i = 0; i < 12; ++i) {
            aside += kLetters[random() % (sizeof kLetters - 1)];
        }
        if (::renameat2(parent, name.c_str(), parent, aside.c_str(), RENAME_NOREPLACE) == 0) {
            AB_LOG_WARNING(kComponent, "Moved '%s' of uid %u, mode %o aside to '%s%s'", shown.c_str(),
                           static_cast<unsigned>(held.st_uid), static_cast<unsigned>(held.st_mode),
                           shown.substr(0, shown.size() - name.size()).c_str(), aside.c_str());
            return true;
        }
        if (errno != EEXIST) {
            return errno == ENOENT;
        }
    }
    return false;
}

// Makes the directory `name` below `parent` when missing (`created` says whether this call made it); false when it
// cannot. In a shared folder whatever else holds the name is moved aside first, again as often as someone puts
// something back in between.
bool makeChild(int parent, const std::string& name, const std::string& shown, bool& created)
{
    const bool shared = isSharedFolder(parent);
    for (int tries = 0; tries < 8; ++tries) {
        if (::mkdirat(parent, name.c_str(), kDirectoryMode) == 0) {
            created = true;
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
        struct stat st {};
        if (!shared || (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isKeptByRoot(st))) {
            return true;
        }
        if (!moveAside(parent, name, shown)) {
            break;
        }
    }
    AB_LOG_ERR(kComponent, "Failed to mkdirp '%s'", shown.c_str());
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
