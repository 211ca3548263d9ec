#include "module/deduplication_strategy.h"

#include "module/deduping.h"
#include "module/stream_state.h"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/serialization.h"

namespace DedupAgent {

using DedupEngine::ChunkInfo;
using DedupEngine::ChunkType;
using DedupEngine::DedupQueryUtility;

DeduplicationStrategy::Answer DeduplicationStrategy::ready(std::vector<ChunkInfo> results)
{
    std::promise<std::vector<ChunkInfo>> answered;
    answered.set_value(std::move(results));
    return answered.get_future();
}

AgentSourceDeduplication::AgentSourceDeduplication(const StreamState& state) : _deduplication(state.getPoolCtrl()) {}

DeduplicationStrategy::Answer AgentSourceDeduplication::ask(const StreamState& state, const ChunkIterator& begin,
                                                            const ChunkIterator& end)
{
    std::vector<ChunkInfo> entries;
    uint32_t visited = 0;
    for (auto it = begin; it != end && visited < DedupingModule::QueryMaxChunkNum; ++it, ++visited) {
        const ChunkType type = it->getChunkType();
        // Applying the results takes none for these; asking about them would shift every later answer.
        if (type == ChunkType::Hole || (type == ChunkType::Dup && it->isCopyDup)) {
            continue;
        }
        DedupEngine::Chunk noData;
        ChunkInfo& entry = entries.emplace_back(it->getOffset(), noData);
        entry.setFingerprintData(it->getFingerprint().data());
    }
    if (!entries.empty()) {
        _deduplication.dedup(entries, state.getSampleIndexRead(), state.getSampleRate());
    }
    return ready(std::move(entries));
}

ServerSourceDeduplication::Lane::Lane(const StreamState& state)
    : backupApi(state.auth(), state.getRetryPolicy()),
      scopedMemoryFd(DedupQueryUtility::CreateSerializedRequestBuffer(DedupingModule::QueryMaxChunkNum))
{}

ServerSourceDeduplication::ServerSourceDeduplication(const StreamState& state, bool isGlobalDedupSupported)
    : _isGlobalDedupSupported(isGlobalDedupSupported)
{
    for (std::unique_ptr<Lane>& lane : _lanes) {
        lane = std::make_unique<Lane>(state);
    }
}

DeduplicationStrategy::Answer ServerSourceDeduplication::ask(const StreamState&, const ChunkIterator& begin,
                                                             const ChunkIterator& end)
{
    // Without global dedup the query still goes, saying so: what the server makes of it is its own
    // business, and the stage takes every chunk as new.
    Lane& lane = *_lanes[_nextLane];
    _nextLane = (_nextLane + 1) % _lanes.size();
    // Serializing only writes: a longer earlier request would otherwise leave its tail behind.
    lane.scopedMemoryFd.reset();
    DedupQueryUtility::SerializeRequest(begin, end, DedupingModule::QueryMaxChunkNum, lane.scopedMemoryFd);
    if (lane.scopedMemoryFd.size() == 0) {
        return ready({});
    }
    if (!_fileId) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: file id is not set");
    }
    lane.request.Clear();
    lane.request.set_fingerprint(lane.scopedMemoryFd.cdata(), lane.scopedMemoryFd.size());
    lane.request.set_file_id(*_fileId);
    lane.request.set_is_dedup(_isGlobalDedupSupported);
    return std::async(std::launch::async, [&lane] {
        return DedupQueryUtility::DeserializeResponse(lane.backupApi.dedupQuery(lane.request).result());
    });
}

} // namespace DedupAgent
