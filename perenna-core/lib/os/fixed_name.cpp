#include "orvik/os/fixed_name.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvik::os {

namespace {

// Rounds of "the name is taken" and "the name is gone" in turn before the claim gives up.
constexpr int RaceTries = 64;
// Fresh names tried when one is taken already.
constexpr int FreshNameTries = 8;
// Names tried for a holder moved aside when one is taken already.
constexpr int AsideTries = 8;
constexpr size_t MinRandomLength = 8;
constexpr size_t MaxRandomLength = 16;
constexpr size_t AsideRandomLength = 12;

// `length` letters and digits from getrandom(2), each equally likely (bytes at or above the largest multiple of their
// count are skipped); empty with errno when the kernel gives none.
std::string randomLetters(size_t length)
{
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned Count = sizeof Letters - 1;
    constexpr unsigned Limit = 256 - 256 % Count;
    std::string letters;
    unsigned char pool[64];
    while (letters.size() < length) {
        const ssize_t got = ::getrandom(pool, sizeof pool, 0);
        if (got < 0 && errno != EINTR) {
            return {};
        }
        for (ssize_t i = 0; i < got && letters.size() < length; ++i) {
            if (pool[i] < Limit) {
                letters += Letters[pool[i] % Count];
            }
        }
    }
    return letters;
}

// A random name in the folder of `name`, empty with errno when there is no randomness.
std::string freshNameBeside(const std::string& name)
{
    const size_t slash = name.rfind('/');
    const size_t folderLength = slash == std::string::npos ? 0 : slash + 1;
    const size_t last = name.size() - folderLength;
    const std::string letters = randomLetters(std::clamp(last > 0 ? last - 1 : 0, MinRandomLength, MaxRandomLength));
    return letters.empty() ? std::string() : name.substr(0, folderLength) + "." + letters;
}

// The folder that holds `name`.
std::string folderOf(const std::string& name)
{
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : name.substr(0, slash);
}

// Whether a file system is mounted at `name`. Nothing is asked of the mounted file system itself (statx of no
// field): one that refuses root, as FUSE without allow_other does, still shows the mount.
bool isMountPoint(const std::string& name, dev_t folderDevice)
{
    struct statx st {};
    if (::statx(AT_FDCWD, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &st) != 0) {
        return false;
    }
    if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    // A kernel that does not tell (before 5.8): another file system at the name is taken for a mount.
    return ::makedev(st.stx_dev_major, st.stx_dev_minor) != folderDevice;
}

bool rename2(const std::string& from, const std::string& to, unsigned int flags)
{
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0;
}

// Removes an entry of ours, keeping the errno of the failure that made it go.
void discard(const std::string& fresh)
{
    const int error = errno;
    ::remove(fresh.c_str());
    errno = error;
}

// Puts what another user may have made out of the way: `path` is renamed to `name` followed by ".taken-" and random
// letters, never replacing anything. The new name, or empty with errno.
std::string moveAside(const std::string& path, const std::string& name)
{
    for (int i = 0; i < AsideTries; ++i) {
        const std::string letters = randomLetters(AsideRandomLength);
        if (letters.empty()) {
            return {};
        }
        const std::string aside = name + ".taken-" + letters;
        if (rename2(path, aside, RENAME_NOREPLACE)) {
            return aside;
        }
        if (errno != EEXIST) {
            return {};
        }
    }
    return {};
}

// `fresh` now holds what held `name`: it goes back, goes, or is moved aside as `rule` judges it now.
FixedNameClaim putAwayDisplaced(const std::string& fresh, const std::string& name, const HolderRule& rule)
{
    FixedNameClaim claim;
    claim.placed = true;
    if (::lstat(fresh.c_str(), &claim.displaced) != 0) {
        claim.error = errno;
        return claim;
    }
    const Holder holder = rule(claim.displaced);
    if (holder == Holder::Keep && rename2(fresh, name, RENAME_EXCHANGE)) {
        // Another process of ours put a good one there meanwhile. The fresh entry is back at its own name, where
        // claimFixedName removes it: once, as the name is anybody's to take the moment it is free.
        return {};
    }
    if (holder == Holder::Remove && ::remove(fresh.c_str()) == 0) {
        return claim;
    }
    claim.aside = moveAside(fresh, name);
    if (claim.aside.empty()) {
        claim.error = errno;
        claim.aside = fresh;
    }
    return claim;
}

std::optional<FixedNameClaim> putInPlace(const std::string& fresh, const std::string& name, const HolderRule& rule)
{
    for (int i = 0; i < RaceTries; ++i) {
        if (rename2(fresh, name, RENAME_NOREPLACE)) {
            FixedNameClaim claim;
            claim.placed = true;
            return claim;
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
        struct stat held {};
        if (::lstat(name.c_str(), &held) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            return std::nullopt;
        }
        if (rule(held) == Holder::Keep) {
            return FixedNameClaim{};
        }
        if (rename2(fresh, name, RENAME_EXCHANGE)) {
            return putAwayDisplaced(fresh, name, rule);
        }
        if (errno != ENOENT) {
            return std::nullopt;
        }
    }
    errno = EAGAIN;
    return std::nullopt;
}

int makeDirectory(const std::string& fresh, mode_t mode)
{
    if (::mkdir(fresh.c_str(), mode) != 0) {
        return -1;
    }
    // The umask may have narrowed the mode.
    const int fd = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool exact = fd >= 0 && ::fchmod(fd, mode) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return exact ? 0 : -1;
}

int makeFile(const std::string& fresh, mode_t mode)
{
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return -1;
    }
    const int result = ::fchmod(fd, mode);
    ::close(fd);
    return result;
}

} // namespace

std::optional<FixedNameClaim> claimFixedName(const std::string& name, const FreshEntryMaker& make,
                                             const HolderRule& rule)
{
    struct stat held {};
    if (::lstat(name.c_str(), &held) == 0 && rule(held) == Holder::Keep) {
        return FixedNameClaim{};
    }
    for (int i = 0; i < FreshNameTries; ++i) {
        const std::string fresh = freshNameBeside(name);
        if (fresh.empty()) {
            return std::nullopt;
        }
        if (make(fresh) != 0) {
            if (errno == EEXIST || errno == EADDRINUSE) {
                continue;
            }
            discard(fresh);
            return std::nullopt;
        }
        std::optional<FixedNameClaim> claim = putInPlace(fresh, name, rule);
        if (!claim || !claim->placed) {
            discard(fresh);
        }
        return claim;
    }
    return std::nullopt;
}

bool isSafeDirectory(const struct stat& st, uid_t alsoTrusted)
{
    const bool trustedOwner = st.st_uid == 0 || st.st_uid == ::geteuid() || st.st_uid == alsoTrusted;
    return S_ISDIR(st.st_mode) && trustedOwner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<FixedNameClaim> claimDirectory(const std::string& name, mode_t mode, uid_t alsoTrusted)
{
    struct stat folder {};
    if (::stat(folderOf(name).c_str(), &folder) != 0) {
        return std::nullopt;
    }
    // The root of a mount says of itself whatever its owner likes (FUSE), and a mount point cannot be moved aside.
    if (isMountPoint(name, folder.st_dev)) {
        errno = EBUSY;
        return std::nullopt;
    }
    // One mounted after that look is not kept either: only a folder of the name's own file system is.
    return claimFixedName(
        name, [mode](const std::string& fresh) { return makeDirectory(fresh, mode); },
        [alsoTrusted, device = folder.st_dev](const struct stat& held) {
            const bool kept = isSafeDirectory(held, alsoTrusted) && held.st_dev == device;
            return kept ? Holder::Keep : Holder::MoveAside;
        });
}

std::string claimFailureReason(int error)
{
    if (error == EBUSY) {
        return "a file system is mounted there (another user's, unless root mounted it): it is not used until it is "
               "unmounted";
    }
    return std::strerror(error);
}

std::optional<FixedNameClaim> claimFile(const std::string& name, mode_t mode)
{
    return claimFixedName(
        name, [mode](const std::string& fresh) { return makeFile(fresh, mode); },
        [](const struct stat& held) {
            const bool leftover = S_ISREG(held.st_mode) && held.st_uid == ::geteuid() && held.st_nlink == 1;
            return leftover ? Holder::Remove : Holder::MoveAside;
        });
}

int connectNoFollow(int fd, const std::string& path)
{
    const int file = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        return -1;
    }
    struct stat st {};
    int result = ::fstat(file, &st);
    if (result == 0 && !S_ISSOCK(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : ECONNREFUSED;
        result = -1;
    } else if (result == 0) {
        // The descriptor's own name reaches the file it holds, and fits any address.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", file);
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    const int error = errno;
    ::close(file);
    errno = error;
    return result;
}

} // namespace orvik::os
