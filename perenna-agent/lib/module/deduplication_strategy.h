// The duplicate lookups of the deduplication stage: the backup server's fingerprint query, the
// agent's own indexes, or none.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include "orvik/scoped_resource/scoped_memory_file.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/deduplication/deduplication.h"
#include "zelmdedup-engine/util/chunk_info.h"

namespace DedupAgent {

class StreamState;

class DeduplicationStrategy {
public:
    using ChunkIterator = std::list<DedupEngine::ChunkInfo>::iterator;

    virtual ~DeduplicationStrategy() = default;
    // One result per chunk asked about, in file order: its offset, New or Dup with the address.
    virtual std::vector<DedupEngine::ChunkInfo> deduplicateChunks(const StreamState& state, const ChunkIterator& begin,
                                                                  const ChunkIterator& end) = 0;
    virtual void resetStrategyData(const std::optional<uint64_t>& fileId) = 0;
};

class NoneDeduplication : public DeduplicationStrategy {
public:
    std::vector<DedupEngine::ChunkInfo> deduplicateChunks(const StreamState&, const ChunkIterator&,
                                                          const ChunkIterator&) override
    {
        return {};
    }
    void resetStrategyData(const std::optional<uint64_t>&) override {}
};

// Asks about the chunks the results are applied to: Raw and Zero ones; holes and copy duplicates
// take no result.
class AgentSourceDeduplication : public DeduplicationStrategy {
public:
    explicit AgentSourceDeduplication(const StreamState& state);
    std::vector<DedupEngine::ChunkInfo> deduplicateChunks(const StreamState& state, const ChunkIterator& begin,
                                                          const ChunkIterator& end) override;
    void resetStrategyData(const std::optional<uint64_t>&) override { _deduplication.resetCacheIndex(); }

private:
    DedupEngine::Deduplication _deduplication;
};

class ServerSourceDeduplication : public DeduplicationStrategy {
public:
    ServerSourceDeduplication(const StreamState& state, bool isGlobalDedupSupported);
    std::vector<DedupEngine::ChunkInfo> deduplicateChunks(const StreamState& state, const ChunkIterator& begin,
                                                          const ChunkIterator& end) override;
    void resetStrategyData(const std::optional<uint64_t>& fileId) override { _fileId = fileId; }

private:
    const bool _isGlobalDedupSupported;
    Grpc::BackupApi _backupApi;
    orvik::ScopedMemoryFd _scopedMemoryFd;
    Grpc::BackupApi::DedupQuery_Request _request;
    Grpc::BackupApi::DedupQuery_Response _response;
    std::optional<uint64_t> _fileId;
};

} // namespace DedupAgent
