#include "zelmdedup-engine/repository/repository_rw.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "orvik/dir_util.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "path_expand/tmp.h"

namespace DedupEngine::RepositoryRwFrame {

namespace {

// The creation lock of one root, held while the object lives; released when the holder dies.
class CreationLock {
public:
    explicit CreationLock(const Repository& repository)
        : _file(PathExpand::Tmp::prepareRepoLockPath(repository.getRootPath()), O_RDWR | O_NOFOLLOW | O_CLOEXEC),
          _lock(_file, LOCK_EX, false)
    {}

private:
    const orvik::ScopedFd _file;
    const orvik::ScopedFdFlock _lock;
};

// The marker is the commit point of a creation: what the subclass made must be on disk before
// it, and the marker itself must survive a crash once creation has returned.
void markCreated(const Repository& repository)
{
    const orvik::ScopedDir root(repository.getRootPath());
    if (orvik::os::syncfs(root.getFd()) != 0) {
        ORVIK_THROW_ERRNO("failed to syncfs[%s]", root.getPath().c_str());
    }
    const orvik::Path marker = repository.getFullyCreatedPath();
    marker.touch(true);
    orvik::os::fsyncAdv(root.getFd(), root.getPath());
    ORVIK_LOG_INFO("Mark repository created: %s", marker.c_str());
}

} // namespace

bool lockedCreate(const Repository& repository, const std::function<void()>& create)
{
    const CreationLock lock(repository);
    if (repository.isRepositoryCreated()) {
        ORVIK_LOG_INFO("Skip creating repository[%s]", repository.getRootPath().c_str());
        return false;
    }
    ORVIK_LOG_INFO("Create repository for repository[%s]", repository.getRootPath().c_str());
    create();
    markCreated(repository);
    return true;
}

void lockedRemove(const Repository& repository, const std::function<void()>& remove)
{
    const CreationLock lock(repository);
    remove();
    if (repository.isRepositoryCreated()) {
        repository.getFullyCreatedPath().unlink();
        ORVIK_LOG_NOTICE("Remove repository[%s]", repository.getRootPath().c_str());
    }
}

void prepareFolders(const orvik::Path& base, const std::vector<std::string>& folders)
{
    for (const std::string& folder : folders) {
        orvik::mkdirRecursive(base, orvik::Path(folder));
    }
}

} // namespace DedupEngine::RepositoryRwFrame
