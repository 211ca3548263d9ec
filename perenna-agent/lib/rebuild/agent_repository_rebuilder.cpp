#include "zelmdedup-agent/rebuild/agent_repository_rebuilder.h"

#include <type_traits>

#include "orvik/exception/throw.h"

namespace DedupAgent {

AgentRepositoryRebuilder::AgentRepositoryRebuilder(const DedupEngine::RepositoryAgent& repository,
                                                   const orvik::AuthInfo& authInfo, const orvik::TargetInfo& targetInfo)
    : _repositoryAgent(repository), _authInfo(authInfo), _targetInfo(targetInfo)
{}

template <typename DataRebuilder>
void AgentRepositoryRebuilder::rebuild(DedupEngine::FileStateMachine::AgentFileState,
                                       const std::optional<uint64_t>& requiredFid)
{
    _rebuild(std::is_same_v<DataRebuilder, CompactDataRebuilder> ? "compact" : "corruption", requiredFid);
}

// The data rebuilders regenerate bucket metadata and the sample index from the server's cached
// files; without them no rebuild can run, and the stream that needs one fails its opening.
void AgentRepositoryRebuilder::_rebuild(const char* kind, const std::optional<uint64_t>&)
{
    ORVIK_THROW(orvik::exception::NoImplement, "%s rebuild of agent repository [%s] is not available", kind,
                _repositoryAgent.getRootPath().c_str());
}

template void AgentRepositoryRebuilder::rebuild<CorruptionDataRebuilder>(DedupEngine::FileStateMachine::AgentFileState,
                                                                         const std::optional<uint64_t>&);
template void AgentRepositoryRebuilder::rebuild<CompactDataRebuilder>(DedupEngine::FileStateMachine::AgentFileState,
                                                                      const std::optional<uint64_t>&);

} // namespace DedupAgent
