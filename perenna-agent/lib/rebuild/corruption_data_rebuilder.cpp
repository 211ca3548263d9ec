/*
 * Writes bucket metadata and the sample index anew instead of copying files, for a repository
 * whose local data may be damaged. The fingerprints of each referenced bucket are read from the
 * live pool or, if that fails, through the caller's I/O helper, and are written back at their old
 * chunk addresses. The sample index is then drawn afresh from the compositions, with hashes looked
 * up in the rebuilt pool, so rebuildBucketMeta has to run first. Entering the rebuild state can
 * also replace a damaged state file.
 */
#include "rebuild/corruption_data_rebuilder.h"

#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_temp_folder.h"
#include "rebuild/data_error_handling.h"
#include "rebuild/local_io_helper.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/bucket_refcount.h"
#include "zelmdedup-engine/repository/composition_read.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/repository/sample_index.h"
#include "zelmdedup-engine/repository/sample_index_file.h"
#include "zelmdedup-engine/repository/trash_bin.h"
#include "zelmdedup-engine/util/chunk_map.h"

namespace DedupAgent {

namespace {

using DedupEngine::BukExtentSet;
using DedupEngine::ChunkAddress;
using DedupEngine::GroupID;
using DedupEngine::FileStateMachine::AgentFileState;
using DedupEngine::FileStateMachine::AgentStateMachine;

// Filler for the chunk slots of extents that are no longer referenced.
constexpr char NullContentFingerprint[DedupEngine::CHUNK_HASH_LENGTH] = {};
constexpr uint64_t DummySessionId = 0;
constexpr bool IsSampled = false;
constexpr bool IsRandomAccess = false;
constexpr bool IsCheckCrc = true;
constexpr uint32_t MaxTempSampleHashes = 8388608;
constexpr uint64_t BucketIdMask = (uint64_t{1} << 40) - 1;
constexpr uint16_t ChunksPerExtent = 32;

// Runs in the constructor's initializer list, so a null helper ends construction with an exception
// instead of being dereferenced.
orvik::Path get_pool_cache_path(const std::shared_ptr<DedupEngine::IoHelper>& ioHelper)
{
    if (!ioHelper) {
        ORVIK_THROW(orvik::exception::Exception, "ioHelper is null");
    }
    return DedupEngine::RepositoryAgent(ioHelper->getCacheBase()).getPoolPath();
}

// Reads one bucket from the given pool: first its information, whose block checksums the
// fingerprint load takes, then the fingerprints of the referenced extents only. The mapping built
// from extentSet ties this shortened list to the original chunk indexes. Session id, sequence id
// and mode pass on to the new bucket index.
RewriteBucketMeta get_fgp(uint64_t addrId, const orvik::Path& pool, const BukExtentSet& extentSet,
                          DedupEngine::BucketMetaRead& reader)
{
    const ChunkAddress address(addrId, 0);
    const uint8_t streamId = address.getStreamID();
    const uint64_t bucketId = address.getBucketID();
    auto [mode, sessionId, sampled, blockCrcs] = reader.loadInfo(pool, streamId, bucketId);
    auto [fingerprints, count] = reader.loadFingerprint(pool, streamId, bucketId, blockCrcs, extentSet);
    // UINT64_MAX is passed on when the bucket has no sequence id.
    const uint64_t seqId =
        reader.isSeqIDAvailable(pool, streamId, bucketId) ? reader.loadSeqID(pool, streamId, bucketId) : UINT64_MAX;
    return {DedupEngine::FingerprintLRUEntry(addrId, std::move(fingerprints), count,
                                             DedupEngine::ChunkIndexMapping(extentSet), std::move(sampled)),
            DedupEngine::BucketIndexWrite(sessionId, streamId, bucketId, seqId, mode, true)};
}

// Writes the fingerprints back so that each chunk keeps its address, which the compositions refer
// to. The bucket index hands out addresses in writing order, so gaps left by unreferenced extents
// must be filled. With extents 0 and 2 referenced, chunks 0 to 31 are written, 32 fillers stand in
// for extent 1, and the next fingerprint lands on chunk 64.
void rebuild_bucket_meta(uint64_t, const DedupEngine::FingerprintLRUEntry& entry,
                         DedupEngine::BucketIndexWrite& bucketIndex, DedupEngine::BucketMetaAppend& append,
                         const DedupEngine::PoolControl& poolControl)
{
    uint32_t currentExtentIdx = 0;
    const uint16_t totalFgpNum = entry.getChunkNum();
    for (uint16_t idx = 0; idx < totalFgpNum; ++idx) {
        const ChunkAddress recorded = entry.getAddress(idx);
        const uint32_t extentIdx = recorded.getChunkIdx() / ChunksPerExtent;
        while (currentExtentIdx < extentIdx) {
            // After a gap the list has to resume at the first chunk of an extent; filling whole
            // extents before, say, chunk 70 would put it at 64.
            if (recorded.getChunkIdx() % ChunksPerExtent != 0) {
                ORVIK_THROW(orvik::exception::Exception, "invalid chunk idx [%u] to patch",
                            unsigned{recorded.getChunkIdx()});
            }
            for (uint16_t i = 0; i < ChunksPerExtent; ++i) {
                bucketIndex.write(NullContentFingerprint, IsSampled);
            }
            ++currentExtentIdx;
        }
        // Points past the current extent, so neither its remaining chunks nor an extent directly
        // following it cause filling.
        currentExtentIdx = extentIdx + 1;
        const ChunkAddress rebuiltChunkAddr = bucketIndex.write(entry.getHashByRawIdx(idx), IsSampled);
        // Catches any shift between old and new addresses before the bucket is flushed, as shifted
        // chunks would break the references to them.
        if (rebuiltChunkAddr.exportData() != recorded.exportData()) {
            ORVIK_THROW(orvik::exception::Exception, "[%s] != [%s]", rebuiltChunkAddr.str().c_str(),
                        recorded.str().c_str());
        }
    }
    bucketIndex.flush(poolControl, append);
}

// The old state file is moved to a trash folder next to it, which clears the path for the new one;
// only then is Rebuild entered on the new file.
void recreate_state_machine(AgentFileState fromState, const orvik::Path& stateMachinePath)
{
    DedupEngine::moveToTrashBin(stateMachinePath, true, 0, stateMachinePath.dirname().join("trashbin"), "");
    AgentStateMachine::RebuildFileState(stateMachinePath);
    AgentStateMachine::EnterState(stateMachinePath, fromState, AgentFileState::Rebuild);
}

} // namespace

void CorruptionDataRebuilder::EnterRebuildState(AgentFileState fromState,
                                                const DedupEngine::RepositoryAgent& repositoryAgent)
{
    const orvik::Path stateMachinePath = repositoryAgent.getFileStatePath();
    // If the transition fails on bad data, the record cannot tell what was under way. Leftovers of
    // both a write and a rebuild are therefore cleared before the state file is replaced.
    dataErrHandleWrapper([&] { AgentStateMachine::EnterState(stateMachinePath, fromState, AgentFileState::Rebuild); },
                         [&] {
                             AgentStateMachine::WriteClear(repositoryAgent);
                             AgentStateMachine::RebuildClear(repositoryAgent);
                             recreate_state_machine(fromState, stateMachinePath);
                         });
}

CorruptionDataRebuilder::CorruptionDataRebuilder(const DedupEngine::RepositoryAgent& repositoryAgent,
                                                 const DedupEngine::RepositoryAgent& repositoryAgentRebuild,
                                                 const std::shared_ptr<DedupEngine::IoHelper>& ioHelper)
    : _dataPoolRebuild(repositoryAgentRebuild.getPoolPath()), _dataPool(repositoryAgent.getPoolPath()),
      _dataPoolRemoteCache(get_pool_cache_path(ioHelper)), _dataRebuild(repositoryAgentRebuild.getDataPath()),
      _bucketMetaRead(localRebuildIoHelper()), _bucketMetaReadCloud(ioHelper),
      _poolControlRebuild(_dataPoolRebuild, _dataPoolRebuild, _dataPoolRebuild, _dataPoolRebuild, DummySessionId,
                          DedupEngine::CommitIDArray{}),
      _ioHelper(ioHelper)
{}

// Rebuilds the metadata of each group and returns, per stream, the next free bucket id; streams
// without groups keep 0.
std::array<uint64_t, 256> CorruptionDataRebuilder::rebuildBucketMeta(const DedupEngine::GroupSet& groupSet)
{
    ORVIK_LOG_INFO("Start rebuildBucketMeta");
    std::array<uint64_t, 256> commitBucketIdArray{};
    std::unique_ptr<DedupEngine::BucketMetaAppend> append;
    for (auto it = groupSet.cbegin(); !it.isEnd(); ++it) {
        const GroupID groupId = it.getGroupID();
        const uint8_t streamId = groupId.getStreamID();
        // An appender serves one stream. When the stream changes, the old appender is flushed
        // before it is replaced, and the last one is flushed after the loop.
        if (!append || append->getStreamId() != streamId) {
            if (append) {
                append->flush();
            }
            append = std::make_unique<DedupEngine::BucketMetaAppend>(streamId, DedupEngine::UploadFunc());
        }
        const uint32_t maxBucketIdx = _rebuildGroupBucketMeta(groupId, *append);
        // Group bucket id 2048 with a highest referenced index of 5 gives 2054, the first id after
        // the last bucket still in use.
        const uint64_t availableId = (groupId.getAddrID() & BucketIdMask) + maxBucketIdx + 1;
        commitBucketIdArray[streamId] = std::max(commitBucketIdArray[streamId], availableId);
    }
    if (append) {
        append->flush();
    }
    return commitBucketIdArray;
}

// Buckets without a referenced extent are skipped and leave no metadata. The loop ascends, so the
// last index stored is the highest one rebuilt.
uint32_t CorruptionDataRebuilder::_rebuildGroupBucketMeta(const GroupID& groupId, DedupEngine::BucketMetaAppend& append)
{
    const DedupEngine::ExtentRefTableRead refTable(_dataPoolRebuild, groupId);
    uint32_t maxBucketIdx = 0;
    for (uint32_t b = 0; b < DedupEngine::GROUP_BUCKET_NUM; ++b) {
        const uint64_t addrId = groupId.getAddrID() + b;
        const BukExtentSet bukExtentSet = refTable.getBucketExtentSet(addrId);
        if (bukExtentSet.none()) {
            continue;
        }
        RewriteBucketMeta rewrite = _tryGetFgp(addrId, bukExtentSet);
        rebuild_bucket_meta(addrId, rewrite.fingerprintLRUEntry, rewrite.bucketIndexWrite, append, _poolControlRebuild);
        maxBucketIdx = b;
    }
    return maxBucketIdx;
}

// Any failure in the live pool, not just a checksum error, leads to the second source. That read
// is outside the try block, so its failure reaches the caller and fails the rebuild.
RewriteBucketMeta CorruptionDataRebuilder::_tryGetFgp(uint64_t addrId, const BukExtentSet& extentSet)
{
    try {
        return get_fgp(addrId, _dataPool, extentSet, _bucketMetaRead);
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "Handle data corruption failed");
    }
    return get_fgp(addrId, _dataPoolRemoteCache, extentSet, _bucketMetaReadCloud);
}

void CorruptionDataRebuilder::rebuildSampleIndex(const std::vector<DedupEngine::CompAddress>& compAddresses)
{
    ORVIK_LOG_INFO("Start rebuildSampleIndex");
    // With no compositions there is nothing to sample, so an empty index is created directly in
    // its final place.
    if (compAddresses.empty()) {
        DedupEngine::SampleIndex::create(_dataRebuild);
        return;
    }
    // The working index lives in a scoped temporary folder, apart from the final one, which the
    // flush at the end writes to _dataRebuild.
    const orvik::ScopedTempFolder temp(orvik::Path(_dataRebuild).join("sample_index_tmp"));
    DedupEngine::SampleIndex::create(temp.getPath());
    DedupEngine::SampleIndex sampleIndex(temp.getPath(), MaxTempSampleHashes);
    DedupEngine::SampleIndexWrite sampleWrite(sampleIndex);
    const orvik::Path compositionPath = DedupEngine::RepositoryAgent(_ioHelper->getCacheBase()).getCompositionPath();
    uint64_t chunkCount = 0;
    // Kept as a copy for choosing candidates, and read again after each addition.
    uint32_t sampleRate = sampleIndex.refData().getSampleRate();
    DedupEngine::FingerprintRead fingerprints(_dataPoolRebuild);
    DedupEngine::SampleCandidateList sampleCandidates;
    for (const DedupEngine::CompAddress& address : compAddresses) {
        DedupEngine::CompositionRead reader(compositionPath, address.streamID, address.sessionID, IsRandomAccess,
                                            IsCheckCrc, _ioHelper);
        reader.prepare(address.offset);
        for (DedupEngine::ChunkMapRead map = reader.readMap(); !map.empty(); map = reader.readMap()) {
            // Zero ranges have no stored chunk to look up. They do not advance chunkCount either,
            // so they leave the sampling pattern unchanged.
            if (map.isZero()) {
                continue;
            }
            // chunkCount runs on across maps and files while i restarts, so many short maps are
            // sampled like one long run.
            for (uint64_t i = 0; i < map.getLength(); ++i, ++chunkCount) {
                if (!DedupEngine::SampleIndexWrite::IsSampleCandidate(sampleRate, chunkCount)) {
                    continue;
                }
                ChunkAddress chunk = map.getAddress();
                // Moves a copy of the map's start address on by i chunks; for a map of length 3, i
                // = 2 reaches its last chunk.
                chunk.advance(i, true);
                DedupEngine::SampleKey key;
                // Copies as many leading bytes of the fingerprint as the key holds, read from the
                // pool that rebuildBucketMeta has filled.
                std::memcpy(key._stKey, fingerprints.getFingerprintData(chunk), sizeof(key._stKey));
                sampleCandidates.emplace_back(key, chunk);
            }
            // Candidates are handed over map by map. Adding them may change the index's sample
            // rate, so it is reread here and applies from the next map on; within one map the rate
            // stays fixed.
            if (!sampleCandidates.empty()) {
                sampleWrite.addSample(sampleRate, sampleCandidates);
                sampleCandidates.clear();
                sampleRate = sampleIndex.refData().getSampleRate();
            }
        }
    }
    sampleIndex.refData().flush({}, _dataRebuild);
}

} // namespace DedupAgent
