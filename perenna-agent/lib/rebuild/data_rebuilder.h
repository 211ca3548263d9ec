// What the repository rebuilder asks of a data rebuilder: entering the rebuild state from the live repository's
// state, then, made from the live and the rebuild repository and the I/O helper, the bucket metadata (per stream
// one more than the highest bucket id it keeps) and the sample index.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvik/path.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/repository/composition_format.h"
#include "zelmdedup-engine/util/extent_set.h"

namespace DedupEngine {
class IoHelper;
class RepositoryAgent;
} // namespace DedupEngine

namespace DedupAgent {

template <typename Rebuilder>
concept DataRebuilder = std::constructible_from < Rebuilder,
        const DedupEngine::RepositoryAgent&, const DedupEngine::RepositoryAgent&,
        const std::shared_ptr<DedupEngine::IoHelper>
& > &&requires(Rebuilder rebuilder, DedupEngine::FileStateMachine::AgentFileState fromState,
               const DedupEngine::RepositoryAgent& repositoryAgent, const DedupEngine::GroupSet& groupSet,
               const std::vector<DedupEngine::CompAddress>& compAddresses)
{
    Rebuilder::EnterRebuildState(fromState, repositoryAgent);
    {
        rebuilder.rebuildBucketMeta(groupSet)
        } -> std::same_as<std::array<uint64_t, 256>>;
    rebuilder.rebuildSampleIndex(compAddresses);
};

} // namespace DedupAgent
