#include "zelmdedup-engine/repository/server_repository.h"

#include "orvik/dir_util.h"
#include "orvik/env_settings.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "orvik/util/sprintf.h"
#include "orvik/utility"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

// Names from outside become one path component each and must not leave or alias their directory.
void checkPathComponent(const std::string& name, const char* what)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid %s[%s]", what, name.c_str());
    }
}

orvik::Path contextPath(const orvik::DedupResourceContext& ctx)
{
    checkPathComponent(ctx.getAccountId(), "account id");
    return ctx.getPath();
}

orvik::Path joined(orvik::Path base, const std::string& name)
{
    base.join(name);
    return base;
}

} // namespace

bool isBucketGroupIndexFile(const orvik::Path& path)
{
    return IndexFileSuffix.contains(path.extension());
}

ServerRepository::ServerRepository(const orvik::Path& root, const std::optional<orvik::Path>& indexRoot)
    : RepositoryRw<RepositoryServerConfig>(root)
{
    if (indexRoot && *indexRoot != root) {
        _indexRepository.emplace(*indexRoot);
    }
}

ServerRepository::~ServerRepository() = default;

bool ServerRepository::ExpectUsingIndexVolume(orvik::ServerRepoType type)
{
    switch (type) {
    case orvik::ServerRepoType::Vyre:
        return true;
    case orvik::ServerRepoType::Ksl:
        return orvik::getServiceLaunchMode() != orvik::ServiceLaunchMode::KSN_COPY;
    default:
        return false;
    }
}

orvik::Path ServerRepository::GetRootPath(const orvik::DedupResourceContext& ctx)
{
    return orvik::getDataVolumeRootPath().join(contextPath(ctx));
}

orvik::Path ServerRepository::GetExpectIndexRootPath(const orvik::DedupResourceContext& ctx, orvik::ServerRepoType type)
{
    if (!ExpectUsingIndexVolume(type)) {
        return GetRootPath(ctx);
    }
    return orvik::getIndexVolumeRootPath().join(contextPath(ctx));
}

ServerRepository ServerRepository::GetExpectServerRepository(const orvik::DedupResourceContext& ctx,
                                                             orvik::ServerRepoType type)
{
    return ServerRepository(GetRootPath(ctx), GetExpectIndexRootPath(ctx, type));
}

ServerRepository ServerRepository::GetServerRepository(const orvik::DedupResourceContext& ctx)
{
    return GetExpectServerRepository(ctx, getServerRepoTypeByAccount(ctx));
}

Repository ServerRepository::getIndexRepository() const
{
    return _indexRepository.value_or(Repository(_repositoryRoot));
}

orvik::Path ServerRepository::getIndexRootPath() const
{
    return getIndexRepository().getRootPath();
}
orvik::Path ServerRepository::getIndexRepoPath() const
{
    return getIndexRepository().getDataPath();
}
orvik::Path ServerRepository::getIndexRepoWritePath() const
{
    return getIndexRepository().getDataWritePath();
}
orvik::Path ServerRepository::getIndexRepoUnlinkPath() const
{
    return getIndexRepository().getDataUnlinkPath();
}
orvik::Path ServerRepository::getIndexRepoTaintPath() const
{
    return getIndexRepository().getDataTaintPath();
}
orvik::Path ServerRepository::getIndexPoolPath() const
{
    return getIndexRepository().getPoolPath();
}
orvik::Path ServerRepository::getIndexPoolWritePath() const
{
    return getIndexRepository().getPoolWritePath();
}
orvik::Path ServerRepository::getIndexPoolUnlinkPath() const
{
    return getIndexRepository().getPoolUnlinkPath();
}

orvik::ServerRepoType ServerRepository::getServerRepoType() const
{
    return RepoInfo<orvik::ServerRepoType>::LoadRepoInfo(_repositoryRoot).getRepoType();
}

orvik::Path ServerRepository::getSuspendStreamPath(const std::string& token) const
{
    checkPathComponent(token, "suspend token");
    return joined(getSuspendPath(), token);
}

orvik::Path ServerRepository::getSuspendDeltaFilePath(const std::string& token, uint64_t fid) const
{
    return joined(getSuspendStreamPath(token), orvik::util::sprintf("%lu.delta", fid));
}

uint64_t ServerRepository::getRepoSize() const
{
    uint64_t size = orvik::os::du(_repositoryRoot);
    if (_indexRepository) {
        size += orvik::os::du(_indexRepository->getRootPath());
    }
    return size;
}

bool ServerRepository::_isIndexFile(const orvik::Path& file) const
{
    return isBucketGroupIndexFile(file.basename());
}

orvik::Path ServerRepository::getFileRootPath(const orvik::Path& file) const
{
    return _isIndexFile(file) ? getIndexRootPath() : getRootPath();
}

orvik::Path ServerRepository::getFileRepoPath(const orvik::Path& file) const
{
    return _isIndexFile(file) ? getIndexRepoPath() : getDataPath();
}

orvik::Path ServerRepository::getFileRepoWritePath(const orvik::Path& file) const
{
    return _isIndexFile(file) ? getIndexRepoWritePath() : getDataWritePath();
}

std::vector<std::string> ServerRepository::_getDataUnderlyingFolders(bool encrypt) const
{
    std::vector<std::string> folders{Pool, Composition, Collection, Hot};
    if (encrypt) {
        folders.emplace_back(Encrypt);
    }
    return folders;
}

// Creating the tree needs the sample index of the chunk store, which this library does not have
// yet; refusing keeps a half-made repository from being marked created.
void ServerRepository::_create(const RepositoryServerConfig& /*config*/)
{
    ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "create server repository[%s] not supported",
                _repositoryRoot.c_str());
}

// Only the data tree goes; repo_info, the other root entries and the index tree stay.
void ServerRepository::_remove()
{
    const orvik::Path data = getDataPath();
    try {
        orvik::rmdir_recursively(data);
    } catch (...) {
        ORVIK_LOG_ERROR("failed to remove[%s]", data.c_str());
    }
}

orvik::ServerRepoType getServerRepoTypeByAccount(const orvik::DedupResourceContext& ctx)
{
    return RepoInfo<orvik::ServerRepoType>::LoadRepoInfo(ServerRepository::GetRootPath(ctx)).getRepoType();
}

} // namespace DedupEngine
