// Where engine processes keep their sockets, lock files and shared configuration under /tmp.
// get... functions only compute a path; prepare... functions also create what is missing (the
// directories, and for lock paths the empty lock file) and return the same path. Every directory
// of the tree below /tmp is created by this process and must belong to root (or to this process's
// user) without group or other write permission. What another local user put at the tree's own
// name in /tmp is moved aside whole and the directory made again; anything else below it is refused.
#pragma once

#include <string>

#include "orvik/path.h"

namespace orvik {
class DedupResourceContext;
}

namespace DedupEngine::PathExpand::Tmp {

// /tmp/perennial/<account>[/<server repository id>]
orvik::Path getDedupResourceTmpPath(const orvik::DedupResourceContext& ctx);
orvik::Path prepareDedupResourceTmpPath(const orvik::DedupResourceContext& ctx);

orvik::Path getSocketBase(const orvik::DedupResourceContext& ctx);
orvik::Path prepareSocketBase(const orvik::DedupResourceContext& ctx);
orvik::Path getJobqueueSocketPath(const orvik::DedupResourceContext& ctx);

orvik::Path getLockBase(const orvik::DedupResourceContext& ctx);
orvik::Path prepareLockBase(const orvik::DedupResourceContext& ctx);
orvik::Path getConnectLockPath(const orvik::DedupResourceContext& ctx);
orvik::Path prepareConnectLockPath(const orvik::DedupResourceContext& ctx);
orvik::Path prepareCopyLockPath(const orvik::DedupResourceContext& ctx);
orvik::Path prepareDumpQueueLockPath(const orvik::DedupResourceContext& ctx);
orvik::Path prepareJobqueueLockPath(const orvik::DedupResourceContext& ctx);
orvik::Path prepareJobControllerLockPath(const orvik::DedupResourceContext& ctx);
// `prefix` starts the file name: "<prefix>_link_key.lock".
orvik::Path prepareVaultLinkKeyLockPath(const orvik::DedupResourceContext& ctx, const std::string& prefix);
orvik::Path prepareImmutableDbLockPath(const orvik::DedupResourceContext& ctx);

// Shared by every resource of the machine.
orvik::Path getGlobalLockBase();
orvik::Path prepareGlobalLockBase();
orvik::Path prepareLosetupLockPath();
// One lock per repository root; spellings of one directory that normalise alike share it.
orvik::Path prepareRepoLockPath(const orvik::Path& root);

orvik::Path getTrashBinForTmpPath();
// The engine configuration file. Its directory is created and checked like a prepare... one (the
// file is read and replaced as root); the file itself is not created here.
orvik::Path getGlobalConfigFilePath();

} // namespace DedupEngine::PathExpand::Tmp
