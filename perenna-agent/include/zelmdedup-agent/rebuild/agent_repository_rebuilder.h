// Regenerates an agent repository from the server's list of cached files, inside the agent
// file-state machine: the new repository is written into R/@data_rebuild and swapped in.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "orvik/authinfo.h"
#include "orvik/target_info.h"
#include "task.pb.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/util/extent_set.h"

namespace DedupEngine {
class IoHelper;
}

namespace DedupAgent {

class CorruptionDataRebuilder;
class CompactDataRebuilder;

class AgentRepositoryRebuilder {
public:
    using CachingFiles = DedupEngine::Grpc::Backup::Task::GetAgentCachingFiles_Response;

    // Creates nothing on disk.
    AgentRepositoryRebuilder(const DedupEngine::RepositoryAgent& repository, const orvik::AuthInfo& authInfo,
                             const orvik::TargetInfo& targetInfo);
    virtual ~AgentRepositoryRebuilder() = default;

    // A failure before the swap clears the rebuild area and returns to `fromState`; a process
    // that dies leaves the state it reached, which the next state change rolls back or completes.
    template <typename DataRebuilder>
    void rebuild(DedupEngine::FileStateMachine::AgentFileState fromState, const std::optional<uint64_t>& requiredFid);

private:
    static DedupEngine::RepositoryAgent PrepareRebuildRepo(const DedupEngine::RepositoryAgent& repository);
    static DedupEngine::RepositoryAgent PrepareCacheRepo(const DedupEngine::RepositoryAgent& rebuildRepository);
    // The groups whose reference tables were written.
    DedupEngine::GroupSet rebuildRefCount(const CachingFiles& cachingFiles,
                                          const std::shared_ptr<DedupEngine::IoHelper>& ioHelper) const;
    void rebuildRepoCachedFiles(const CachingFiles& cachingFiles) const;
    void rebuildCommitBucketIdFile(const std::array<uint64_t, 256>& commitBucketIds) const;
    // Everything of the new repository, written into the rebuild area.
    template <typename DataRebuilder> void _build(const std::optional<uint64_t>& requiredFid) const;
    // RebuildFlush -> RebuildClear -> `fromState`.
    void _swapIn(DedupEngine::FileStateMachine::AgentFileState fromState) const;
    // `reached` -> RebuildClear -> `fromState`, the rebuild area gone.
    void _clear(DedupEngine::FileStateMachine::AgentFileState reached,
                DedupEngine::FileStateMachine::AgentFileState fromState) const;

    const DedupEngine::RepositoryAgent _repositoryAgent;
    const DedupEngine::RepositoryAgent _repositoryAgentRebuild;
    const DedupEngine::RepositoryAgent _repositoryAgentRemoteCache;
    const orvik::AuthInfo _authInfo;
    const orvik::TargetInfo _targetInfo;
};

// Finishes a rebuild that a process which died left behind, so that the live data is whole again
// before anything reads it (between the renames of RebuildFlush there is no R/@data). Anything
// else, and a state file that cannot be read, is left to the state changes that follow.
void finishInterruptedRebuild(const DedupEngine::RepositoryAgent& repository);

extern template void
AgentRepositoryRebuilder::rebuild<CorruptionDataRebuilder>(DedupEngine::FileStateMachine::AgentFileState,
                                                           const std::optional<uint64_t>&);
extern template void
AgentRepositoryRebuilder::rebuild<CompactDataRebuilder>(DedupEngine::FileStateMachine::AgentFileState,
                                                        const std::optional<uint64_t>&);

} // namespace DedupAgent
