#include "orvik/os/fixed_name.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/random.h"

namespace orvik::os {

namespace {

// Rounds of "the name is taken" and "the name is gone" in turn before the claim gives up.
constexpr int RaceTries = 64;
// Fresh names tried when one is taken already.
constexpr int FreshNameTries = 8;
constexpr size_t MinRandomLength = 8;
constexpr size_t MaxRandomLength = 16;

Path freshNameBeside(const Path& name)
{
    const size_t last = name.basename().size();
    const size_t length = std::clamp(last > 0 ? last - 1 : 0, MinRandomLength, MaxRandomLength);
    return Path(name.dirname()).join("." + randomString(length, "abcdefghijklmnopqrstuvwxyz0123456789"));
}

bool rename2(const Path& from, const Path& to, unsigned int flags)
{
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0;
}

// Removes an entry of ours, keeping the errno of the failure that made it go.
void discard(const Path& fresh)
{
    const int error = errno;
    ::remove(fresh.c_str());
    errno = error;
}

// `fresh` now holds what held `name`: it goes back, goes, or is moved aside as `rule` judges it now.
FixedNameClaim putAwayDisplaced(const Path& fresh, const Path& name, const HolderRule& rule)
{
    FixedNameClaim claim;
    claim.placed = true;
    if (::lstat(fresh.c_str(), &claim.displaced) != 0) {
        claim.error = errno;
        return claim;
    }
    const Holder holder = rule(claim.displaced);
    if (holder == Holder::Keep && rename2(fresh, name, RENAME_EXCHANGE)) {
        // Another process of ours put a good one there meanwhile.
        discard(fresh);
        return {};
    }
    if (holder == Holder::Remove && ::remove(fresh.c_str()) == 0) {
        return claim;
    }
    claim.aside = moveAside(fresh, name);
    if (claim.aside.empty()) {
        claim.error = errno;
        claim.aside = fresh.str();
    }
    return claim;
}

std::optional<FixedNameClaim> putInPlace(const Path& fresh, const Path& name, const HolderRule& rule)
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

int makeDirectory(const Path& fresh, mode_t mode)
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

int makeFile(const Path& fresh, mode_t mode)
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

std::optional<FixedNameClaim> claimFixedName(const Path& name, const FreshEntryMaker& make, const HolderRule& rule)
{
    struct stat held {};
    if (::lstat(name.c_str(), &held) == 0 && rule(held) == Holder::Keep) {
        return FixedNameClaim{};
    }
    for (int i = 0; i < FreshNameTries; ++i) {
        const Path fresh = freshNameBeside(name);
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

std::optional<FixedNameClaim> claimDirectory(const Path& name, mode_t mode, uid_t alsoTrusted)
{
    return claimFixedName(
        name, [mode](const Path& fresh) { return makeDirectory(fresh, mode); },
        [alsoTrusted](const struct stat& held) {
            return isSafeDirectory(held, alsoTrusted) ? Holder::Keep : Holder::MoveAside;
        });
}

void claimDirectoryOrThrow(const Path& name, mode_t mode, uid_t alsoTrusted, const char* failure,
                           const RefusalText& refusal)
{
    const std::optional<FixedNameClaim> claim = claimDirectory(name, mode, alsoTrusted);
    if (!claim) {
        const int error = errno;
        struct stat held {};
        if (::lstat(name.c_str(), &held) == 0 && !isSafeDirectory(held, alsoTrusted)) {
            ORVIK_THROW(orvik::exception::NoPerm, "%s", refusal(held).c_str());
        }
        ORVIK_THROW_ERRNO_VALUE(error, "%s[%s]", failure, name.c_str());
    }
    if (claim->displaced.st_mode != 0) {
        ORVIK_LOG_WARNING("%s: moved aside to [%s]", refusal(claim->displaced).c_str(), claim->aside.c_str());
    }
}

std::optional<FixedNameClaim> claimFile(const Path& name, mode_t mode)
{
    return claimFixedName(
        name, [mode](const Path& fresh) { return makeFile(fresh, mode); },
        [](const struct stat& held) {
            const bool leftover = S_ISREG(held.st_mode) && held.st_uid == ::geteuid() && held.st_nlink == 1;
            return leftover ? Holder::Remove : Holder::MoveAside;
        });
}

int connectNoFollow(int fd, const Path& path)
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
