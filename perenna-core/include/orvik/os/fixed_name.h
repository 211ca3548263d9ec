// Fixed names in a sticky folder such as /tmp, which any local user may take before us. Root may rename what others
// put there, so such a name is claimed in one step that nothing can come between: what we want at the name is made
// under a fresh random name beside it and renamed into place, exchanged with whatever held the name, which is then
// moved aside or, when it is a leftover of ours, removed. What another user put there is never followed, written into
// or deleted. A small library of its own that needs nothing of the core: the snapshot tool's file-system readers,
// which do not carry the core, claim their mount point's folder in /tmp through it too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace orvik::os {

// What becomes of the entry that holds a fixed name.
enum class Holder { Keep, Remove, MoveAside };
using HolderRule = std::function<Holder(const struct stat& held)>;
// Makes the entry wanted at the name under `fresh`: 0, or -1 with errno; EEXIST or EADDRINUSE ask for another name.
using FreshEntryMaker = std::function<int(const std::string& fresh)>;

struct FixedNameClaim {
    // The fresh entry now is the name; false when the holder was kept and nothing was made.
    bool placed = false;
    // The holder that went, as lstat saw it; st_mode is 0 when the name was free or the holder was kept.
    struct stat displaced {};
    // Where a holder that was not removed now is: "<name>.taken-<random>", or, when moving it there failed (`error`),
    // the fresh entry's former name.
    std::string aside;
    int error = 0;
};

// Claims `name` for an entry that `make` makes under a fresh random name in the same folder (no longer than `name`
// when its last component has 9 characters or more: a socket's address has little room). What holds `name` is first
// judged by `rule`: a holder to keep stays and nothing is made. Otherwise the fresh entry takes the name in one rename,
// which replaces nothing when the name is free and else exchanges the two; `rule` then judges the displaced holder
// again (it may have changed meanwhile): one to keep goes back, the others are removed or moved aside to
// "<name>.taken-<random>", never replacing anything. nullopt with errno when making or a rename fails, EAGAIN when the
// name keeps coming and going; the fresh entry is removed again, once, whenever it did not take the name.
std::optional<FixedNameClaim> claimFixedName(const std::string& name, const FreshEntryMaker& make,
                                             const HolderRule& rule);

// A directory (not a link) of root, of this process's user or of `alsoTrusted`, that neither group nor others may
// write.
bool isSafeDirectory(const struct stat& st, uid_t alsoTrusted);

// After this `name` is a safe directory (isSafeDirectory) of the file system that holds the name: the one already
// there, or a new one of exactly `mode` in place of whatever else held the name, which is moved aside
// (claimFixedName). A file system mounted at the name is neither kept nor followed nor moved: nullopt with EBUSY.
std::optional<FixedNameClaim> claimDirectory(const std::string& name, mode_t mode, uid_t alsoTrusted);

// Why a claim failed with `error`, for logs and errors; a mount at the name (EBUSY) is said to be one.
std::string claimFailureReason(int error);

// After this `name` is a new empty regular file of this user of exactly `mode`, in place of whatever held it: a
// regular file of this user with one link (a leftover of ours) is removed, anything else moved aside (claimFixedName).
std::optional<FixedNameClaim> claimFile(const std::string& name, mode_t mode);

// Connects the Unix socket `fd` to the socket file at `path` itself, never through a link at its last component
// (another local user may have put one at a name in /tmp while its server was down): 0, or -1 with errno, ELOOP for a
// link and ECONNREFUSED for anything else that is not a socket.
int connectNoFollow(int fd, const std::string& path);

} // namespace orvik::os
