// Where the previous version's chunks come from: the backup server's reference blocks, or the
// server's chunk maps checked against the fingerprints of the local repository pool.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>

#include "orvik/path.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/repository/fingerprint_read.h"
#include "zelmdedup-engine/util/chunk_info.h"
#include "zelmdedup-engine/util/chunk_map.h"

namespace DedupAgent {

class StreamState;

// The previous version's view of one job. Chunks must be asked about in offset order.
class ReferenceBlock {
public:
    virtual ~ReferenceBlock() = default;
    // True means the chunk equals the previous version's and can be dropped. The call moves a
    // cursor and records what it hit, so it is not const.
    virtual bool isDedup(const DedupEngine::ChunkInfo& chunk) = 0;
    // Every block or map the server returned must have covered a chunk of the job.
    virtual void ensureResultConsumed() const = 0;

protected:
    // Start offsets of the blocks or maps that covered a chunk. As a set it counts a block once,
    // however many chunks fall into it.
    std::set<uint64_t> _referencedBlock;
};

class ServerSourceReferenceBlock : public ReferenceBlock {
public:
    explicit ServerSourceReferenceBlock(Grpc::BackupApi::ReferenceBlock_Response&& response);
    bool isDedup(const DedupEngine::ChunkInfo& chunk) override;
    void ensureResultConsumed() const override;

private:
    const Grpc::BackupApi::ReferenceBlock_Response _response;
    // Index of the first block that may still cover a chunk; it never goes back.
    int _block = 0;
};

class AgentSourceReferenceBlock : public ReferenceBlock {
public:
    AgentSourceReferenceBlock(std::list<DedupEngine::ChunkMapRead>&& chunkMaps,
                              std::shared_ptr<DedupEngine::FingerprintLRU> pFingerprintLru,
                              const orvik::Path& poolPath);
    bool isDedup(const DedupEngine::ChunkInfo& chunk) override;
    void ensureResultConsumed() const override;

private:
    // Must be declared before _chunkMapIt, which is initialized from this list's begin().
    const std::list<DedupEngine::ChunkMapRead> _chunkMaps;
    std::list<DedupEngine::ChunkMapRead>::const_iterator _chunkMapIt;
    const std::shared_ptr<DedupEngine::FingerprintLRU> _pFingerprintLru;
    // A reference to the path held by the AgentSourceLastVersionDedup that made this block, so the
    // block must not outlive it.
    const orvik::Path& _poolPath;
};

// Makes one ReferenceBlock for each batch of chunks. The chunks must come in offset order, since
// requests are built by joining neighbours and the answers are read forward.
class LastVersionDeduplication {
public:
    explicit LastVersionDeduplication(const StreamState& state);
    virtual ~LastVersionDeduplication() = default;
    virtual std::unique_ptr<ReferenceBlock> getReferenceBlock(const StreamState& state, uint64_t fileId,
                                                              const std::list<DedupEngine::ChunkInfo>& chunks) = 0;

protected:
    Grpc::BackupApi _backupApi;
};

class ServerSourceLastVersionDedup : public LastVersionDeduplication {
public:
    using LastVersionDeduplication::LastVersionDeduplication;
    std::unique_ptr<ReferenceBlock> getReferenceBlock(const StreamState& state, uint64_t fileId,
                                                      const std::list<DedupEngine::ChunkInfo>& chunks) override;
};

class AgentSourceLastVersionDedup : public LastVersionDeduplication {
public:
    AgentSourceLastVersionDedup(const StreamState& state, const orvik::Path& repoRoot);
    std::unique_ptr<ReferenceBlock> getReferenceBlock(const StreamState& state, uint64_t fileId,
                                                      const std::list<DedupEngine::ChunkInfo>& chunks) override;

private:
    // A stretch of adjacent chunks, asked about with one readCompositions call; end is exclusive,
    // so it equals start plus count chunk lengths.
    struct ChunkRange {
        uint32_t count = 0;
        uint64_t start = 0;
        uint64_t end = 0;
    };
    static std::list<ChunkRange> _MakeChunkRanges(const std::list<DedupEngine::ChunkInfo>& chunks);

    // Shared with each block made here, so one instance serves the lookups of successive batches.
    const std::shared_ptr<DedupEngine::FingerprintLRU> _pFingerprintLru;
    const orvik::Path _poolPath;
};

} // namespace DedupAgent
