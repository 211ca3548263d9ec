#include "repository/migration/vyre_v1_to_v2/agent_repo_migrator.h"

#include "orvik/logger.h"
#include "repository/migration/vyre_v1_to_v2/legacy_agent_repo_reader.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"
#include "zelmdedup-engine/repository/repository_agent.h"

namespace DedupEngine::Migration::V1ToV2 {

bool AgentRepoMigrator::needsMigration() const
{
    return !RepositoryAgent(_rootPath).isRepositoryCreated() && LegacyAgentRepoReader(_rootPath).isValidLegacyRepo();
}

void AgentRepoMigrator::migrate(const RepositoryAgentConfig& config)
{
    ORVIK_LOG_NOTICE("Starting repository migration from V1 to V2 for [%s]", _rootPath.c_str());
    const std::unique_ptr<EncryptKeyInfo> keys = LegacyAgentRepoReader(_rootPath).readEncryptKeyInfo();
    const RepositoryAgent repository(_rootPath);
    repository.prepareRepoInfo(config);
    if (keys) {
        RepoInfo<orvik::AgentRepoType>::UpdateEncryptKeyInfo(_rootPath, *keys);
    }
    repository.getFullyCreatedPath().touch(true);
    ORVIK_LOG_NOTICE("Repository migration completed successfully for [%s]", _rootPath.c_str());
}

} // namespace DedupEngine::Migration::V1ToV2
