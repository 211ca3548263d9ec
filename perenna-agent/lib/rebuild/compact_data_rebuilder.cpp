/*
 * Restores bucket metadata and the sample index from local files alone, keeping what the rebuilt
 * reference tables still count. Those tables therefore have to be in the rebuild pool before
 * either step runs. For each group the information file is copied first, because the offsets and
 * checksums used to find and read the fingerprints come from that copy; only then are the
 * fingerprint segments copied. The sample index is filtered record by record against the same
 * tables.
 */
#include "rebuild/compact_data_rebuilder.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "rebuild/local_io_helper.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/bucket_refcount.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/repository/sample_index_file.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupAgent {

namespace {

using DedupEngine::BukExtentSet;
using DedupEngine::GroupID;
using DedupEngine::GroupSegID;
using DedupEngine::FileStateMachine::AgentFileState;
using DedupEngine::FileStateMachine::AgentStateMachine;

// Spread over 32 chunks this is 32 bytes per fingerprint, which has to agree with
// CHUNK_HASH_LENGTH, from which the end of an extent is computed.
constexpr uint64_t ExtentFingerprintLength = 1024;
constexpr uint32_t ChunksPerExtent = 32;
// A segment covers 2^22 bytes, or 4 MiB, of a group's fingerprint offsets.
constexpr uint64_t SegmentBits = 22;
constexpr uint64_t SegmentMask = (uint64_t{1} << SegmentBits) - 1;
// The low 40 bits of an address id are the bucket id; the mask cuts off the stream above them.
constexpr uint64_t BucketIdMask = (uint64_t{1} << 40) - 1;
// Copies hold backed-up data's metadata.
constexpr mode_t CopyMode = 0600;

// The last segment the range [.., end) touches; a range that ends on a boundary stays before it.
uint16_t get_end_seg_idx(uint64_t fgpEndOffset)
{
    auto fgpEndSegIdx = static_cast<uint16_t>(fgpEndOffset >> SegmentBits);
    // An end of 4194304 shifts to 1, yet its last byte lies in segment 0, so the index steps back;
    // 4194305 stays at 1. The end must be above zero, or the index would wrap to 65535.
    if ((fgpEndOffset & SegmentMask) == 0) {
        --fgpEndSegIdx;
    }
    return fgpEndSegIdx;
}

// Maps a bucket's referenced extents to the segments holding their fingerprints. The extent count
// rounds up: 70 chunks give (70 + 31) / 32 = 3 extents of 32, 32 and 6 chunks.
std::set<GroupSegID> get_bucket_fgp_files(const BukExtentSet& extentSet, uint64_t bucketFgpStartOffset,
                                          uint16_t bucketChunkNum, const GroupID& groupId)
{
    std::set<GroupSegID> segments;
    const auto bucketExtentNum = static_cast<uint16_t>((bucketChunkNum + ChunksPerExtent - 1) / ChunksPerExtent);
    uint32_t accumulateChunkNum = 0;
    uint64_t off = bucketFgpStartOffset;
    for (uint16_t e = 0; e < bucketExtentNum; ++e) {
        // Only the last extent may be short. Taking its true size keeps the end from reaching into
        // a segment that the bucket does not use.
        const uint32_t currentExtentChunkNum =
            e + 1 == bucketExtentNum ? bucketChunkNum - accumulateChunkNum : ChunksPerExtent;
        if (extentSet.test(e)) {
            const uint64_t fgpStartOffset = off;
            const uint64_t fgpEndOffset = off + uint64_t{currentExtentChunkNum} * DedupEngine::CHUNK_HASH_LENGTH;
            const auto fgpStartSegIdx = static_cast<uint16_t>(fgpStartOffset >> SegmentBits);
            const uint16_t fgpEndSegIdx = get_end_seg_idx(fgpEndOffset);
            // An extent can straddle two segments: with 32-byte fingerprints, a full one starting
            // at 4193792 ends at 4194816 and needs segments 0 and 1. The counter is wider than the
            // index so that the loop also ends when the last segment is 65535.
            for (uint32_t segIdx = fgpStartSegIdx; segIdx <= fgpEndSegIdx; ++segIdx) {
                segments.insert(GroupSegID(groupId, static_cast<uint16_t>(segIdx)));
            }
        }
        // Unreferenced extents advance the offset too, since fingerprints are found by their
        // position in the bucket.
        accumulateChunkNum += currentExtentChunkNum;
        off += ExtentFingerprintLength;
    }
    return segments;
}

// The referenced fingerprints read back intact from the live pool; the data is not kept.
void try_load_fingerprint(const orvik::Path& dataPool, const orvik::Path& dataPoolRebuild, uint64_t addrId,
                          const BukExtentSet& extentSet)
{
    const DedupEngine::ChunkAddress address(addrId, 0);
    // The information comes from the copy in the rebuild pool, and its fourth element holds the
    // block checksums. The fingerprints come from the live pool, because their segments are not
    // copied yet.
    const auto info = DedupEngine::BucketMetaRead(localRebuildIoHelper())
                          .loadInfo(dataPoolRebuild, address.getStreamID(), address.getBucketID());
    DedupEngine::BucketMetaRead(localRebuildIoHelper())
        .loadFingerprint(dataPool, address.getStreamID(), address.getBucketID(), std::get<3>(info), extentSet);
}

// The fingerprint segments the group's referenced extents use, and the highest bucket index with one.
std::pair<std::set<GroupSegID>, uint32_t>
get_group_fgp_files(const orvik::Path& dataPool, const orvik::Path& dataPoolRebuild, const GroupID& groupId)
{
    // Reads the copied information file, so the caller must have placed it in the rebuild pool
    // before.
    const auto meta = DedupEngine::BucketMeta::GetBucketMeta(dataPoolRebuild, dataPoolRebuild, dataPoolRebuild, groupId,
                                                             localRebuildIoHelper());
    const DedupEngine::ExtentRefTableRead refTable(dataPoolRebuild, groupId);
    uint32_t maxBucketIdx = 0;
    std::set<GroupSegID> groupSegIds;
    for (uint32_t b = 0; b < DedupEngine::GROUP_BUCKET_NUM; ++b) {
        const uint64_t addrId = groupId.getAddrID() + b;
        const BukExtentSet extentSet = refTable.getBucketExtentSet(addrId);
        if (extentSet.none()) {
            continue;
        }
        const auto bucketChunkNum = static_cast<uint16_t>(meta->refFgp().getRecNum(b));
        const uint64_t bucketFgpStartOffset = meta->refFgp().getOffset(b);
        // A referenced bucket without chunks contradicts the reference table. Going on would yield
        // no segments for it and hide the mismatch.
        if (bucketChunkNum == 0) {
            ORVIK_THROW(orvik::exception::Exception, "bucketChunkNum for [%lu] should not be zero",
                        static_cast<unsigned long>(addrId));
        }
        try_load_fingerprint(dataPool, dataPoolRebuild, addrId, extentSet);
        groupSegIds.merge(get_bucket_fgp_files(extentSet, bucketFgpStartOffset, bucketChunkNum, groupId));
        // Buckets are visited in ascending order, so the last assignment is the highest.
        maxBucketIdx = b;
    }
    // The group is listed because reference counts were written for it. Without this check, an
    // empty result would look as if bucket 0 were in use.
    if (groupSegIds.empty()) {
        ORVIK_THROW(orvik::exception::Exception, "No fgp files found for group [%lu]",
                    static_cast<unsigned long>(groupId.getAddrID()));
    }
    return {std::move(groupSegIds), maxBucketIdx};
}

} // namespace

// Makes the plain transition and lets errors through; unlike the corruption variant, it does not
// replace a damaged state file.
void CompactDataRebuilder::EnterRebuildState(AgentFileState fromState,
                                             const DedupEngine::RepositoryAgent& repositoryAgent)
{
    AgentStateMachine::EnterState(repositoryAgent.getFileStatePath(), fromState, AgentFileState::Rebuild);
}

CompactDataRebuilder::CompactDataRebuilder(const DedupEngine::RepositoryAgent& repositoryAgent,
                                           const DedupEngine::RepositoryAgent& repositoryAgentRebuild,
                                           const std::shared_ptr<DedupEngine::IoHelper>&)
    : _dataPoolRebuild(repositoryAgentRebuild.getPoolPath()), _dataPool(repositoryAgent.getPoolPath()),
      _dataRebuild(repositoryAgentRebuild.getDataPath()), _data(repositoryAgent.getDataPath())
{}

void CompactDataRebuilder::cp(const orvik::Path& from, const orvik::Path& to)
{
    ORVIK_LOG_INFO("Copy [%s] to [%s]", from.c_str(), to.c_str());
    // O_NOFOLLOW makes either open fail if the last path component is a symbolic link.
    const orvik::ScopedFd source(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const orvik::ScopedFd target(to, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, CopyMode);
    const uint64_t size = source.getSize();
    // A copy shorter than the size read beforehand also counts as a failure.
    if (orvik::os::sendfile(source.get(), size, target.get()) != size) {
        orvik::exception::throwErrnoError(errno, "Copy [%s] to [%s] failed", from.c_str(), to.c_str());
    }
    target.fsync();
}

std::array<uint64_t, 256> CompactDataRebuilder::rebuildBucketMeta(const DedupEngine::GroupSet& groupSet)
{
    ORVIK_LOG_INFO("Start rebuildBucketMeta");
    // Starts out as zeros, so a stream without groups reports 0.
    std::array<uint64_t, 256> commitBucketIdArray{};
    for (auto it = groupSet.cbegin(); !it.isEnd(); ++it) {
        const GroupID groupId = it.getGroupID();
        cp(DedupEngine::getBucketInfoPath(_dataPool, groupId),
           DedupEngine::prepareBucketInfoPath(_dataPoolRebuild, groupId));
        const auto [groupSegIds, maxBucketIdx] = get_group_fgp_files(_dataPool, _dataPoolRebuild, groupId);
        // The set holds a segment once even if several buckets share it; a second copy would fail
        // on the existing target.
        for (const GroupSegID& segment : groupSegIds) {
            cp(DedupEngine::getFingerprintPath(_dataPool, segment),
               DedupEngine::prepareFingerprintPath(_dataPoolRebuild, segment));
        }
        const uint8_t streamId = groupId.getStreamID();
        // A group base with low bits 2048 and a highest referenced index of 5 gives 2054. The
        // maximum below makes the result independent of the order of a stream's groups.
        const uint64_t availableId = ((groupId.getAddrID() + maxBucketIdx) & BucketIdMask) + 1;
        commitBucketIdArray[streamId] = std::max(commitBucketIdArray[streamId], availableId);
    }
    return commitBucketIdArray;
}

void CompactDataRebuilder::rebuildSampleIndex(const std::vector<DedupEngine::CompAddress>&)
{
    ORVIK_LOG_INFO("Start BuildSampleIndex, dataPoolRebuild[%s], dataPool[%s]", _dataPoolRebuild.c_str(),
                   _dataPool.c_str());
    const orvik::ScopedFd liveFile(DedupEngine::getSamplePath(_data), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const DedupEngine::SampleIndexHeader header(liveFile, DedupEngine::OpenAction::Control);
    const uint32_t recOff = header.getRecOff();
    DedupEngine::SampleDataWrite writer(DedupEngine::getSamplePath(_dataRebuild));
    DedupEngine::ExtentRefRead refRead(_dataPoolRebuild);
    uint32_t newRecOff = 0;
    uint32_t recIdx = 0;
    DedupEngine::SampleIndexIterator records(_data, DedupEngine::OpenAction::Control, localRebuildIoHelper());
    for (; !records.isEnd(); records.advance(), ++recIdx) {
        DedupEngine::SampleRecord record;
        std::memcpy(record.data(), records.data(), DedupEngine::SampleRecord::REC_LENGTH);
        // Shift binds tighter than the bitwise or: address id 5 with extent index 3 becomes 5 *
        // 65536 + 3 = 327683.
        const uint64_t extentAddress = record.getAddrID() << 16 | record.getExtIdx();
        if (refRead.getCount(extentAddress) != 0) {
            writer.write(records.data(), DedupEngine::SampleRecord::REC_LENGTH);
            // Counts the surviving records ahead of the old offset, so the new offset marks the
            // same place. With an offset of 3 and records 1 and 4 dropped out of 0 to 4, records 0
            // and 2 count and the new offset is 2.
            if (recIdx < recOff) {
                ++newRecOff;
            }
        }
    }
    ORVIK_LOG_INFO("Flush sample data refOff[%u], newRefOff[%u], recIdx[%u]", recOff, newRecOff, recIdx);
    // The sample rate and the extent index flag carry over from the live header; dropping records
    // does not change them.
    writer.flush(header.getSampleRate(), newRecOff, {}, header.isExtentIdxUpdated());
}

} // namespace DedupAgent
