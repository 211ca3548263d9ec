#pragma once

#include <optional>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/repo_type/repo_type.h"
#include "zelmdedup-engine/repository/repository_agent.h"

namespace agent_test {

// An agent repository created at `root` the way the stream API creates one.
inline void createAgentRepository(const std::string& root, bool encrypted = false,
                                  std::optional<DedupEngine::DedupSource> source = DedupEngine::DedupSource::Server,
                                  orvik::AuthInfo::AuthType kind = orvik::AuthInfo::Krt)
{
    DedupEngine::RepositoryAgent(orvik::Path(root))
        .create(DedupEngine::StorageAlgorithm::CreateDefaultWithEncryptFlag(encrypted), orvik::AgentRepoType::FS, kind,
                source);
}

} // namespace agent_test
