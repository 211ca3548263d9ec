#pragma once

#include <optional>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/repo_type/repo_type.h"
#include "zelmdedup-agent/file_state_machine/catt_state_machine.h"
#include "zelmdedup-engine/module/module.h"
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

// A repository copy keeps its translation table's state beside the agent repository's own.
inline void prepareForMode(const std::string& root, DedupAgent::BackupFileMode mode)
{
    if (mode == DedupAgent::BackupFileMode::Copy) {
        DedupAgent::FileStateMachine::create_catt_file_state(orvik::Path(root));
    }
}

} // namespace agent_test
