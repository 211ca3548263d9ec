// Rebuilds an agent repository after the server compacted its own: keeps the local bucket
// metadata and sample records that the rebuilt reference tables still reference, drops the rest.
#pragma once

#include "rebuild/data_rebuilder.h"

namespace DedupAgent {

class CompactDataRebuilder {
public:
    static void EnterRebuildState(DedupEngine::FileStateMachine::AgentFileState fromState,
                                  const DedupEngine::RepositoryAgent& repositoryAgent);

    // Reads and writes local files only: the I/O helper is not used.
    CompactDataRebuilder(const DedupEngine::RepositoryAgent& repositoryAgent,
                         const DedupEngine::RepositoryAgent& repositoryAgentRebuild,
                         const std::shared_ptr<DedupEngine::IoHelper>& ioHelper);

    // Copies the information file and the referenced fingerprint segments of every group; per
    // stream one more than the highest bucket id with a referenced extent.
    std::array<uint64_t, 256> rebuildBucketMeta(const DedupEngine::GroupSet& groupSet);
    // The live sample index without the records of unreferenced extents.
    void rebuildSampleIndex(const std::vector<DedupEngine::CompAddress>& compAddresses);

    // Refuses an existing destination; the copy is synced.
    static void cp(const orvik::Path& from, const orvik::Path& to);

private:
    const orvik::Path _dataPoolRebuild;
    const orvik::Path _dataPool;
    const orvik::Path _dataRebuild;
    const orvik::Path _data;
};

} // namespace DedupAgent
