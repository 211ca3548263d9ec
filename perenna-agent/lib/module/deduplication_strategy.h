// The duplicate lookups of the deduplication stage: the backup server's fingerprint query, the
// agent's own indexes, or none.
#pragma once

#include <array>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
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
    // One result per chunk asked about, in file order: its offset, New or Dup with the address.
    using Answer = std::future<std::vector<DedupEngine::ChunkInfo>>;

    virtual ~DeduplicationStrategy() = default;
    // Asks about the chunks of [begin, end) (at most one lookup window). The question is read from
    // the chunks here; the answer may come from another thread. At most answersLeftOpen() + 1
    // answers are awaited at once.
    virtual Answer ask(const StreamState& state, const ChunkIterator& begin, const ChunkIterator& end) = 0;
    // The answers a stage may leave open when it returns to wait for its next job: a slow lookup
    // then overlaps with the arrival of the next window's chunks.
    virtual size_t answersLeftOpen() const { return 0; }
    virtual void resetStrategyData(const std::optional<uint64_t>& fileId) = 0;

protected:
    static Answer ready(std::vector<DedupEngine::ChunkInfo> results);
};

class NoneDeduplication : public DeduplicationStrategy {
public:
    Answer ask(const StreamState&, const ChunkIterator&, const ChunkIterator&) override { return ready({}); }
    void resetStrategyData(const std::optional<uint64_t>&) override {}
};

// Asks about the chunks the results are applied to: Raw and Zero ones; holes and copy duplicates
// take no result.
class AgentSourceDeduplication : public DeduplicationStrategy {
public:
    explicit AgentSourceDeduplication(const StreamState& state);
    Answer ask(const StreamState& state, const ChunkIterator& begin, const ChunkIterator& end) override;
    void resetStrategyData(const std::optional<uint64_t>&) override { _deduplication.resetCacheIndex(); }

private:
    DedupEngine::Deduplication _deduplication;
};

// Each query goes out on a thread of its own, from a lane of its own (connection, request buffer),
// so that the next window's query leaves while an earlier answer is still awaited.
class ServerSourceDeduplication : public DeduplicationStrategy {
public:
    static constexpr size_t AnswersLeftOpen = 1;

    ServerSourceDeduplication(const StreamState& state, bool isGlobalDedupSupported);
    Answer ask(const StreamState& state, const ChunkIterator& begin, const ChunkIterator& end) override;
    size_t answersLeftOpen() const override { return AnswersLeftOpen; }
    void resetStrategyData(const std::optional<uint64_t>& fileId) override { _fileId = fileId; }

private:
    struct Lane {
        explicit Lane(const StreamState& state);

        Grpc::BackupApi backupApi;
        orvik::ScopedMemoryFd scopedMemoryFd;
        Grpc::BackupApi::DedupQuery_Request request;
    };

    const bool _isGlobalDedupSupported;
    // One lane per answer that may be awaited at once; they are used in turn.
    std::array<std::unique_ptr<Lane>, AnswersLeftOpen + 1> _lanes;
    size_t _nextLane = 0;
    std::optional<uint64_t> _fileId;
};

} // namespace DedupAgent
