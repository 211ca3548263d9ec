// Regenerates an agent repository from the server's list of cached files, inside the agent
// file-state machine.
#pragma once

#include <cstdint>
#include <optional>

#include "orvik/authinfo.h"
#include "orvik/target_info.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/repository/repository_agent.h"

namespace DedupAgent {

class CorruptionDataRebuilder;
class CompactDataRebuilder;

class AgentRepositoryRebuilder {
public:
    AgentRepositoryRebuilder(const DedupEngine::RepositoryAgent& repository, const orvik::AuthInfo& authInfo,
                             const orvik::TargetInfo& targetInfo);
    virtual ~AgentRepositoryRebuilder() = default;

    template <typename DataRebuilder>
    void rebuild(DedupEngine::FileStateMachine::AgentFileState fromState, const std::optional<uint64_t>& requiredFid);

private:
    void _rebuild(const char* kind, const std::optional<uint64_t>& requiredFid);

    const DedupEngine::RepositoryAgent _repositoryAgent;
    const orvik::AuthInfo _authInfo;
    const orvik::TargetInfo _targetInfo;
};

extern template void
AgentRepositoryRebuilder::rebuild<CorruptionDataRebuilder>(DedupEngine::FileStateMachine::AgentFileState,
                                                           const std::optional<uint64_t>&);
extern template void
AgentRepositoryRebuilder::rebuild<CompactDataRebuilder>(DedupEngine::FileStateMachine::AgentFileState,
                                                        const std::optional<uint64_t>&);

} // namespace DedupAgent
