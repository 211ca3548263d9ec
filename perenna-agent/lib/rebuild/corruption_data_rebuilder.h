// Rebuilds a damaged agent repository: rewrites the bucket metadata of every referenced bucket from
// fingerprints read back with their checksums verified (the server's copy where the local one
// fails) and samples the chunks of every cached file into a new sample index.
#pragma once

#include "rebuild/data_rebuilder.h"
#include "zelmdedup-engine/repository/bucket_compact.h"
#include "zelmdedup-engine/repository/bucket_index.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/fingerprint_read.h"
#include "zelmdedup-engine/repository/pool_control.h"

namespace DedupAgent {

// What one bucket's rewrite needs.
struct RewriteBucketMeta {
    DedupEngine::FingerprintLRUEntry fingerprintLRUEntry;
    DedupEngine::BucketIndexWrite bucketIndexWrite;
};

class CorruptionDataRebuilder {
public:
    // A damaged or missing state file is moved to the trash bin and made again in Ready, after the
    // write and rebuild areas were cleared.
    static void EnterRebuildState(DedupEngine::FileStateMachine::AgentFileState fromState,
                                  const DedupEngine::RepositoryAgent& repositoryAgent);

    CorruptionDataRebuilder(const DedupEngine::RepositoryAgent& repositoryAgent,
                            const DedupEngine::RepositoryAgent& repositoryAgentRebuild,
                            const std::shared_ptr<DedupEngine::IoHelper>& ioHelper);

    // Per stream one more than the highest rewritten bucket id; a group without rewritten
    // buckets counts as its first bucket id.
    std::array<uint64_t, 256> rebuildBucketMeta(const DedupEngine::GroupSet& groupSet);
    void rebuildSampleIndex(const std::vector<DedupEngine::CompAddress>& compAddresses);

private:
    // The highest rewritten bucket index of the group, 0 when none.
    uint32_t _rebuildGroupBucketMeta(const DedupEngine::GroupID& groupId, DedupEngine::BucketMetaAppend& append);
    RewriteBucketMeta _tryGetFgp(uint64_t addrId, const DedupEngine::BukExtentSet& extentSet);

    const orvik::Path _dataPoolRebuild;
    const orvik::Path _dataPool;
    const orvik::Path _dataPoolRemoteCache;
    const orvik::Path _dataRebuild;
    DedupEngine::BucketMetaRead _bucketMetaRead;
    DedupEngine::BucketMetaRead _bucketMetaReadCloud;
    const DedupEngine::PoolControl _poolControlRebuild;
    const std::shared_ptr<DedupEngine::IoHelper> _ioHelper;
};

} // namespace DedupAgent
