#include "repository/server_repository.h"

#include <sys/stat.h>

#include <cerrno>

#include "orvik/dir_util.h"
#include "orvik/env_settings.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/util/sprintf.h"
#include "orvik/utility"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"
#include "zelmdedup-engine/repository/sample_index.h"
#include "zelmdedup-engine/repository/trash_bin.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

constexpr mode_t RootDirMode = 0750;
// Shared with the group of the copy tools.
constexpr mode_t CopyMetaDirMode = 0770;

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

bool is_global_dedup_supported(orvik::ServerRepoType repoType)
{
    return repoType == orvik::ServerRepoType::Ksl || repoType == orvik::ServerRepoType::Krm;
}

bool ServerRepository::create(bool isWormSupported, orvik::ServerRepoType repoType, const std::string& serverRepoUuid,
                              const std::function<void()>& callback)
{
    return create(RepositoryServerConfig(isWormSupported, repoType,
                                         StorageAlgorithm::CreateDefaultWithEncrypt(_DefaultEncrypt), callback,
                                         serverRepoUuid));
}

bool ServerRepository::create(const RepositoryServerConfig& config)
{
    return _lockedCreate(config);
}

// Only @data is the guard against a half-made repository: once it exists without the marker, the
// repository must be repaired by hand.
void ServerRepository::_create(const RepositoryServerConfig& config)
{
    if (::mkdir(_repositoryRoot.c_str(), RootDirMode) != 0 && errno != EEXIST) {
        ORVIK_THROW_ERRNO("failed to create repo root [%s]", _repositoryRoot.c_str());
    }
    orvik::mkdirRecursive(_repositoryRoot, orvik::Path(Compact));
    const orvik::Path copyMeta = orvik::mkdirRecursive(_repositoryRoot, orvik::Path(CopyMetaFile));
    ORVIK_LOG_INFO("chmod copy meta dir [%s]", copyMeta.c_str());
    if (::chmod(copyMeta.c_str(), CopyMetaDirMode) != 0) {
        ORVIK_THROW_ERRNO("failed to chmod of dir [%s]", copyMeta.c_str());
    }
    const orvik::Path data = getDataPath();
    if (::mkdir(data.c_str(), RootDirMode) != 0) {
        if (errno == EEXIST) {
            ORVIK_THROW_ERRNO("create repo aborted: data directory[%s] already exists while fully_created file is not "
                              "missing; create repo is not reentrant, the partial repository must be manually fixed "
                              "before retrying",
                              data.c_str());
        }
        ORVIK_THROW_ERRNO("failed to create directory[%s]", data.c_str());
    }
    orvik::mkdirRecursive(data, orvik::Path(Trashbin));
    if (_indexRepository) {
        const orvik::Path volume = orvik::getIndexVolumeRootPath();
        const orvik::Path indexData = orvik::mkdirRecursive(volume, getIndexRepoPath().relative(volume));
        orvik::mkdirRecursive(indexData, orvik::Path(Pool));
        orvik::mkdirRecursive(indexData, orvik::Path(Trashbin));
    }
    _prepareFolders(data, _getDataUnderlyingFolders(false));
    SampleIndex::create(data);
    _prepareRepoInfo(config);
    if (config.callback) {
        config.callback();
    }
}

void ServerRepository::_prepareRepoInfo(const RepositoryServerConfig& config) const
{
    RepoInfo<orvik::ServerRepoType>::CreateRepoInfo(
        _repositoryRoot,
        RepoInfoArguments::CreateServerRepoInfoArguments(config.storageAlgorithm, config.repoType,
                                                         is_global_dedup_supported(config.repoType),
                                                         config.isWormSupported),
        config.getServerRepoUuid());
}

orvik::Path ServerRepository::_prepareWorkArea(const char* area, bool encrypt) const
{
    const orvik::Path path = orvik::mkdirRecursive(getDataPath(), orvik::Path(area));
    _prepareFolders(path, _getDataUnderlyingFolders(encrypt));
    if (_indexRepository) {
        const orvik::Path indexArea = orvik::mkdirRecursive(getIndexRepoPath(), orvik::Path(area));
        orvik::mkdirRecursive(indexArea, orvik::Path(Pool));
    }
    return path;
}

orvik::Path ServerRepository::prepareDataWrite(bool encrypt) const
{
    return _prepareWorkArea(DataWrite, encrypt);
}

orvik::Path ServerRepository::prepareDataUnlink() const
{
    return _prepareWorkArea(DataUnlink, false);
}

orvik::Path ServerRepository::prepareDataCompact() const
{
    return orvik::mkdirRecursive(getDataPath(), orvik::Path(DataCompact));
}

orvik::Path ServerRepository::prepareUpgrade() const
{
    return orvik::mkdirRecursive(getDataPath(), orvik::Path(DataUpgrade));
}

orvik::Path ServerRepository::prepareDataTaint() const
{
    const orvik::Path taint = orvik::mkdirRecursive(getDataPath(), orvik::Path(DataTaint));
    const orvik::Path taintData = orvik::mkdirRecursive(taint, orvik::Path(Data));
    orvik::mkdirRecursive(taint, orvik::Path(Compact));
    orvik::mkdirRecursive(taintData, orvik::Path(DataWrite));
    const orvik::Path indexTaint = orvik::mkdirRecursive(getIndexRepoPath(), orvik::Path(DataTaint));
    orvik::mkdirRecursive(indexTaint, orvik::Path(Pool));
    return taint;
}

orvik::Path ServerRepository::prepareSuspendStream(const std::string& token) const
{
    checkPathComponent(token, "suspend token");
    return orvik::mkdirRecursive(_repositoryRoot, orvik::Path(Suspend).join(token));
}

void ServerRepository::cleanUnlinkIntermediateFileByRepo() const
{
    moveToTrashBin(getDataUnlinkPath(), true, 0, getTrashbinPath(), "");
    if (_indexRepository) {
        moveToTrashBin(getIndexRepoUnlinkPath(), true, 0, _indexRepository->getTrashbinPath(), "");
    }
}

void ServerRepository::clearWriteRepository() const
{
    orvik::rmdir_recursively(getDataWritePath());
    if (_indexRepository) {
        orvik::rmdir_recursively(getIndexRepoWritePath());
    }
}

void ServerRepository::cleanDataTaint() const
{
    moveToTrashBin(getDataTaintPath(), true, 0, getTrashbinPath(), "");
    if (_indexRepository) {
        moveToTrashBin(getIndexRepoTaintPath(), true, 0, _indexRepository->getTrashbinPath(), "");
    }
}

void ServerRepository::conditionalSyncfs() const
{
    orvik::os::syncfsByDir(orvik::ScopedDir(_repositoryRoot));
    if (_indexRepository) {
        orvik::os::syncfsByDir(orvik::ScopedDir(_indexRepository->getRootPath()));
    }
}

void createIntegrityCheckRepository(const orvik::Path& root)
{
    orvik::mkdirRecursive(root, orvik::Path(Repository::Data).join(Repository::DataCheck));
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
