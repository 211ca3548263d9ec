#include "zelmdedup-engine/repository/repository_agent.h"

#include <unistd.h>

#include <functional>

#include "orvik/dir_util.h"
#include "orvik/logger.h"
#include "orvik/util/sprintf.h"
#include "repository/migration/vyre_v1_to_v2/agent_repo_migrator.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/repo_cached_files.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"
#include "zelmdedup-engine/repository/repo_info/repo_info_header.h"
#include "zelmdedup-engine/repository/sample_index.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

namespace {

orvik::Path joined(orvik::Path base, const char* name)
{
    base.join(name);
    return base;
}

} // namespace

DedupSource get_dedup_source(orvik::AuthInfo::AuthType authType)
{
    return authType == orvik::AuthInfo::VyreBackup ? DedupSource::Agent : DedupSource::Server;
}

bool is_global_dedup_supported(orvik::AuthInfo::AuthType authType)
{
    switch (authType) {
    case orvik::AuthInfo::VyreBackup:
    case orvik::AuthInfo::S3:
    case orvik::AuthInfo::Azure:
        return false;
    default:
        return true;
    }
}

orvik::Path RepositoryAgent::getBackupTempDirPath() const
{
    return joined(_repositoryRoot, BackupingTempData);
}

orvik::Path RepositoryAgent::getFileStatePath() const
{
    return joined(_repositoryRoot, AgentFileState);
}

orvik::Path RepositoryAgent::getDataRebuildPath() const
{
    return joined(_repositoryRoot, DataRebuild);
}

bool RepositoryAgent::create(const StorageAlgorithm& storageAlgorithm, orvik::AgentRepoType repoType,
                             orvik::AuthInfo::AuthType authType, const std::optional<DedupSource>& dedupSource)
{
    return _lockedCreate(RepositoryAgentConfig{authType, repoType, storageAlgorithm, dedupSource});
}

void RepositoryAgent::_create(const RepositoryAgentConfig& config)
{
    Migration::V1ToV2::AgentRepoMigrator migrator(_repositoryRoot);
    if (migrator.needsMigration()) {
        // Its data and keys are kept; only the current generation's files are added. A repo_info of
        // an interrupted migration would refuse the next one.
        forceUnlink(RepoInfo<orvik::AgentRepoType>::GetRepoInfoPath(_repositoryRoot));
        migrator.migrate(config);
        return;
    }
    // Leftovers of an interrupted creation would refuse every later attempt.
    _removeCreationFiles();
    const orvik::Path data = getDataPath();
    orvik::rmdir_recursively(data);
    orvik::mkdirRecursive(_repositoryRoot, orvik::Path(Data));
    orvik::mkdirRecursive(data, orvik::Path(Trashbin));
    if (get_dedup_source(config.authType) == DedupSource::Agent) {
        SampleIndex::create(data);
        FileStateMachine::AgentStateMachine::CreateFileState(getFileStatePath());
        CommitBucketIdFile(data).save(CommitIDArray{});
        RepoCachedFiles(data).save({});
    }
    prepareRepoInfo(config);
}

void RepositoryAgent::_removeCreationFiles() const
{
    const orvik::Path stateFile = getFileStatePath();
    forceUnlink(RepoInfo<orvik::AgentRepoType>::GetRepoInfoPath(_repositoryRoot));
    forceUnlink(stateFile);
    forceUnlink(FileStateMachine::AgentStateMachine::GetFlockPathImpl(stateFile));
}

void RepositoryAgent::_remove()
{
    const orvik::Path data = getDataPath();
    try {
        orvik::rmdir_recursively(data);
    } catch (...) {
        ORVIK_LOG_ERROR("failed to remove[%s]", data.c_str());
    }
    try {
        _removeCreationFiles();
    } catch (...) {
        ORVIK_LOG_ERROR("failed to remove[%s]", _repositoryRoot.c_str());
    }
}

void RepositoryAgent::prepareRepoInfo(const RepositoryAgentConfig& config) const
{
    const RepoInfoArguments arguments = RepoInfoArguments::CreateAgentRepoInfoArguments(
        config.storageAlgorithm, config.repoType, is_global_dedup_supported(config.authType),
        config.dedupSource.value_or(get_dedup_source(config.authType)));
    RepoInfo<orvik::AgentRepoType>::CreateRepoInfo(_repositoryRoot, arguments, RepoInfoHeader::GenerateRepoUuid());
}

orvik::Path RepositoryAgent::prepareDataPool() const
{
    return orvik::mkdirRecursive(getDataPath(), getPoolPath());
}

orvik::Path RepositoryAgent::prepareDataWrite() const
{
    const orvik::Path data = orvik::mkdirRecursive(_repositoryRoot, orvik::Path(Data));
    const orvik::Path write = orvik::mkdirRecursive(data, orvik::Path(DataWrite));
    orvik::mkdirRecursive(write, orvik::Path(Pool));
    return write;
}

orvik::Path RepositoryAgent::prepareDeltaWrite() const
{
    return orvik::mkdirRecursive(_repositoryRoot, getPoolWritePath().relative(_repositoryRoot).join(Delta));
}

orvik::Path RepositoryAgent::prepareEmptyBackupTempDir() const
{
    const orvik::Path temp = getBackupTempDirPath();
    ORVIK_LOG_NOTICE("Clean up folder [%s]", temp.c_str());
    orvik::rmdir_recursively(temp);
    return orvik::mkdirRecursive(_repositoryRoot, orvik::Path(BackupingTempData));
}

std::string RepositoryAgent::getProgressKey(ProgStatus status) const
{
    const char* prefix = status == ProgStatus::Upgrade ? "orvik_upgrade" : "";
    const unsigned long hash = std::hash<std::string>{}(_repositoryRoot.str());
    return orvik::util::sprintf("%s_%lu_%d", prefix, hash, static_cast<int>(::getpid()));
}

std::list<orvik::Path> RepositoryAgent::getDiskUsageObservePaths() const
{
    return {getPoolWritePath(), getBackupTempDirPath()};
}

} // namespace DedupEngine
