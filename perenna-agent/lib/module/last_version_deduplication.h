// Where the previous version's chunks come from: the backup server's reference blocks, or the
// server's chunk maps checked against the fingerprints of the local repository pool.
#pragma once

#include <array>
#include <cstdint>
#include <future>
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
    virtual bool isDedup(const DedupEngine::ChunkInfo& chunk) = 0;
    // Every block or map the server returned must have covered a chunk of the job.
    virtual void ensureResultConsumed() const = 0;

protected:
    std::set<uint64_t> _referencedBlock;
};

class ServerSourceReferenceBlock : public ReferenceBlock {
public:
    explicit ServerSourceReferenceBlock(Grpc::BackupApi::ReferenceBlock_Response&& response);
    bool isDedup(const DedupEngine::ChunkInfo& chunk) override;
    void ensureResultConsumed() const override;

private:
    const Grpc::BackupApi::ReferenceBlock_Response _response;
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
    const std::list<DedupEngine::ChunkMapRead> _chunkMaps;
    std::list<DedupEngine::ChunkMapRead>::const_iterator _chunkMapIt;
    const std::shared_ptr<DedupEngine::FingerprintLRU> _pFingerprintLru;
    const orvik::Path& _poolPath;
};

class LastVersionDeduplication {
public:
    using Answer = std::future<std::unique_ptr<ReferenceBlock>>;

    virtual ~LastVersionDeduplication() = default;
    // Asks for the previous version's view of the chunks of one job. The question is read from the
    // chunks here; the answer may come from another thread. At most answersLeftOpen() + 1 answers
    // are awaited at once.
    virtual Answer ask(const StreamState& state, uint64_t fileId, const std::list<DedupEngine::ChunkInfo>& chunks) = 0;
    // The answers a stage may leave open when it returns to wait for its next job.
    virtual size_t answersLeftOpen() const { return 0; }
};

// Each question goes out on a thread of its own, from a connection of its own, so that the next
// job's question leaves while an earlier answer is still awaited.
class ServerSourceLastVersionDedup : public LastVersionDeduplication {
public:
    static constexpr size_t AnswersLeftOpen = 1;

    explicit ServerSourceLastVersionDedup(const StreamState& state);
    Answer ask(const StreamState& state, uint64_t fileId, const std::list<DedupEngine::ChunkInfo>& chunks) override;
    size_t answersLeftOpen() const override { return AnswersLeftOpen; }

private:
    // One connection per answer that may be awaited at once; they are used in turn.
    std::array<std::unique_ptr<Grpc::BackupApi>, AnswersLeftOpen + 1> _lanes;
    size_t _nextLane = 0;
};

class AgentSourceLastVersionDedup : public LastVersionDeduplication {
public:
    AgentSourceLastVersionDedup(const StreamState& state, const orvik::Path& repoRoot);
    Answer ask(const StreamState& state, uint64_t fileId, const std::list<DedupEngine::ChunkInfo>& chunks) override;

private:
    struct ChunkRange {
        uint32_t count = 0;
        uint64_t start = 0;
        uint64_t end = 0;
    };
    static std::list<ChunkRange> _MakeChunkRanges(const std::list<DedupEngine::ChunkInfo>& chunks);

    Grpc::BackupApi _backupApi;
    const std::shared_ptr<DedupEngine::FingerprintLRU> _pFingerprintLru;
    const orvik::Path _poolPath;
};

} // namespace DedupAgent
