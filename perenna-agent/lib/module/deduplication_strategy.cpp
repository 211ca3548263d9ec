#include "module/deduplication_strategy.h"

#include "module/deduping.h"
#include "module/stream_state.h"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/serialization.h"

namespace DedupAgent {

using DedupEngine::ChunkInfo;
using DedupEngine::ChunkType;
using DedupEngine::DedupQueryUtility;

AgentSourceDeduplication::AgentSourceDeduplication(const StreamState& state) : _deduplication(state.getPoolCtrl()) {}

std::vector<ChunkInfo> AgentSourceDeduplication::deduplicateChunks(const StreamState& state, const ChunkIterator& begin,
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
    return entries;
}

ServerSourceDeduplication::ServerSourceDeduplication(const StreamState& state, bool isGlobalDedupSupported)
    : _isGlobalDedupSupported(isGlobalDedupSupported), _backupApi(state.auth(), state.getRetryPolicy()),
      _scopedMemoryFd(DedupQueryUtility::CreateSerializedRequestBuffer(DedupingModule::QueryMaxChunkNum))
{}

std::vector<ChunkInfo> ServerSourceDeduplication::deduplicateChunks(const StreamState&, const ChunkIterator& begin,
                                                                    const ChunkIterator& end)
{
    // Without global dedup the query still goes, saying so: what the server makes of it is its own
    // business, and the stage takes every chunk as new.
    _response.Clear();
    // Serializing only writes: a longer earlier request would otherwise leave its tail behind.
    _scopedMemoryFd.reset();
    DedupQueryUtility::SerializeRequest(begin, end, DedupingModule::QueryMaxChunkNum, _scopedMemoryFd);
    if (_scopedMemoryFd.size() == 0) {
        return {};
    }
    _request.Clear();
    _request.set_fingerprint(_scopedMemoryFd.cdata(), _scopedMemoryFd.size());
    if (!_fileId) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: file id is not set");
    }
    _request.set_file_id(*_fileId);
    _request.set_is_dedup(_isGlobalDedupSupported);
    _response = _backupApi.dedupQuery(_request);
    return DedupQueryUtility::DeserializeResponse(_response.result());
}

} // namespace DedupAgent
