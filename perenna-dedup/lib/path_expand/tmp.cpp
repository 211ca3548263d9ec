#include "path_expand/tmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "orvik/os/claim_directory.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/util/sprintf.h"

namespace DedupEngine::PathExpand::Tmp {

namespace {

constexpr const char* TmpRoot = "/tmp";
constexpr const char* PerennialDirName = "perennial";
constexpr mode_t TreeDirMode = 0755;
constexpr mode_t LockFileMode = 0600;

// One directory descriptor, closed on scope exit.
class DirFd {
public:
    explicit DirFd(int fd) : _fd(fd) {}
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    ~DirFd() { ::close(_fd); }
    int get() const { return _fd; }

private:
    const int _fd;
};

// A name that becomes one path component must not leave or alias its directory.
void checkComponent(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid path component[%s]", name.c_str());
    }
}

orvik::Path perennialRoot()
{
    return orvik::Path(TmpRoot).join(PerennialDirName);
}

orvik::Path resourceRoot(const orvik::DedupResourceContext& ctx)
{
    checkComponent(ctx.getAccountId());
    return perennialRoot().join(ctx.getPath());
}

// Why what holds the name of a directory of the tree (as lstat saw it) cannot be that directory.
std::string refusalOf(const orvik::Path& path, const struct stat& held)
{
    if (S_ISLNK(held.st_mode)) {
        return orvik::util::sprintf("refuse symbolic link[%s]", path.c_str());
    }
    if (!S_ISDIR(held.st_mode)) {
        return orvik::util::sprintf("path[%s] exists but not directory", path.c_str());
    }
    return orvik::util::sprintf("refuse unsafe directory[%s], owner[%u], mode[%o]", path.c_str(),
                                static_cast<unsigned>(held.st_uid), static_cast<unsigned>(held.st_mode & 07777));
}

// Others than root and this process's user could swap what lies below a directory they own or
// may write, so such a directory is never used.
void checkTrustedDir(int fd, const orvik::Path& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat[%s]", path.c_str());
    }
    const bool trustedOwner = st.st_uid == 0 || st.st_uid == ::geteuid();
    if (!trustedOwner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ORVIK_THROW(orvik::exception::NoPerm, "%s", refusalOf(path, st).c_str());
    }
}

// Opens (creating it when missing) the directory `name` inside `parentFd`, without following a
// symbolic link, and checks that it can be trusted.
std::unique_ptr<DirFd> openTreeDir(int parentFd, const std::string& name, const orvik::Path& path)
{
    const bool created = ::mkdirat(parentFd, name.c_str(), TreeDirMode) == 0;
    if (!created && errno != EEXIST) {
        ORVIK_THROW_ERRNO("failed to create directory[%s]", path.c_str());
    }
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP) {
            ORVIK_THROW_ERRNO("failed to open directory[%s]", path.c_str());
        }
        struct stat st {};
        if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            ORVIK_THROW(orvik::exception::NoPerm, "%s", refusalOf(path, st).c_str());
        }
        ORVIK_THROW(orvik::exception::Exception, "path[%s] exists but not directory", path.c_str());
    }
    auto dir = std::make_unique<DirFd>(fd);
    // The umask may have narrowed the mode of a directory made just now.
    if (created && ::fchmod(fd, TreeDirMode) != 0) {
        ORVIK_THROW_ERRNO("failed to chmod[%s]", path.c_str());
    }
    checkTrustedDir(fd, path);
    return dir;
}

// Creates every missing directory from /tmp down to `wanted` and returns `wanted`.
orvik::Path prepareTreeDir(const orvik::Path& wanted)
{
    // Any local user may take the tree's name in /tmp first: what they put there is moved aside whole and the
    // directory made again. Nobody else can write below it, so the directories there are only checked.
    const orvik::Path root = perennialRoot();
    orvik::os::claimDirectoryOrThrow(root, TreeDirMode, 0, "failed to create directory",
                                     [&](const struct stat& held) { return refusalOf(root, held); });
    const int rootFd = ::open(TmpRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        ORVIK_THROW_ERRNO("failed to open directory[%s]", TmpRoot);
    }
    auto parent = std::make_unique<DirFd>(rootFd);
    orvik::Path current(TmpRoot);
    for (const orvik::Path& component : wanted.relative(TmpRoot).split()) {
        current.join(component);
        parent = openTreeDir(parent->get(), component.str(), current);
    }
    return wanted;
}

// Opens the lock file once so that it exists; taking the lock is the caller's business.
orvik::Path prepareLockFile(const orvik::Path& dir, const std::string& fileName)
{
    orvik::Path path = prepareTreeDir(dir);
    path.join(fileName);
    const orvik::ScopedFd lockFile(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, LockFileMode);
    return path;
}

// The lexical normal form without a trailing separator, so that "/a/b/" and "/a//b" lock as "/a/b".
std::string normalRootText(const orvik::Path& root)
{
    std::string text = orvik::Path::normalize(root.str()).str();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

} // namespace

orvik::Path getDedupResourceTmpPath(const orvik::DedupResourceContext& ctx)
{
    return resourceRoot(ctx);
}

orvik::Path prepareDedupResourceTmpPath(const orvik::DedupResourceContext& ctx)
{
    return prepareTreeDir(resourceRoot(ctx));
}

orvik::Path getSocketBase(const orvik::DedupResourceContext& ctx)
{
    return resourceRoot(ctx).join("socket");
}

orvik::Path prepareSocketBase(const orvik::DedupResourceContext& ctx)
{
    return prepareTreeDir(getSocketBase(ctx));
}

orvik::Path getJobqueueSocketPath(const orvik::DedupResourceContext& ctx)
{
    return getSocketBase(ctx).join("job-queue.sock");
}

orvik::Path getLockBase(const orvik::DedupResourceContext& ctx)
{
    return resourceRoot(ctx).join("lock");
}

orvik::Path prepareLockBase(const orvik::DedupResourceContext& ctx)
{
    return prepareTreeDir(getLockBase(ctx));
}

orvik::Path getConnectLockPath(const orvik::DedupResourceContext& ctx)
{
    return getLockBase(ctx).join("connect.lock");
}

orvik::Path prepareConnectLockPath(const orvik::DedupResourceContext& ctx)
{
    return prepareLockFile(getLockBase(ctx), "connect.lock");
}

orvik::Path prepareCopyLockPath(const orvik::DedupResourceContext& ctx)
{
    return prepareLockFile(getLockBase(ctx), "copy.lock");
}

orvik::Path prepareDumpQueueLockPath(const orvik::DedupResourceContext& ctx)
{
    return prepareLockFile(getLockBase(ctx), "jobqueue_dump.lock");
}

orvik::Path prepareJobqueueLockPath(const orvik::DedupResourceContext& ctx)
{
    return prepareLockFile(getLockBase(ctx), "jobqueue.lock");
}

orvik::Path prepareJobControllerLockPath(const orvik::DedupResourceContext& ctx)
{
    return prepareLockFile(getLockBase(ctx), "job_controller.lock");
}

orvik::Path prepareVaultLinkKeyLockPath(const orvik::DedupResourceContext& ctx, const std::string& prefix)
{
    checkComponent(prefix);
    return prepareLockFile(getLockBase(ctx), prefix + "_link_key.lock");
}

orvik::Path prepareImmutableDbLockPath(const orvik::DedupResourceContext& ctx)
{
    return prepareLockFile(getLockBase(ctx), "immutable_db.lock");
}

orvik::Path getGlobalLockBase()
{
    return perennialRoot().join("lock");
}

orvik::Path prepareGlobalLockBase()
{
    return prepareTreeDir(getGlobalLockBase());
}

orvik::Path prepareLosetupLockPath()
{
    return prepareLockFile(getGlobalLockBase(), "losetup.lock");
}

orvik::Path prepareRepoLockPath(const orvik::Path& root)
{
    const std::string digest = orvik::getMD5Hex(normalRootText(root));
    return prepareLockFile(perennialRoot().join("repo_lock"), digest + "_create_repo.lock");
}

orvik::Path getTrashBinForTmpPath()
{
    return orvik::Path(TmpRoot).join("trashbin");
}

orvik::Path getGlobalConfigFilePath()
{
    // Read and replaced as root: its directory is walked and created like the rest of the tree,
    // so that nobody else chooses what lies there.
    return prepareTreeDir(perennialRoot().join("config")).join("config.json");
}

} // namespace DedupEngine::PathExpand::Tmp
