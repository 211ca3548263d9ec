#include "recover/recover_dummy_bucket_meta.h"

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/repository/bucket_index.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

constexpr uint64_t SessionID = 0;
constexpr uint64_t SeqID = 0;
constexpr bool IsSampled = false;
constexpr bool IsIntraDedup = false;
constexpr char dummyFingerprint[CHUNK_HASH_LENGTH] = {};

} // namespace

GroupSegIDSet recoverDummyBucketMeta(const std::shared_ptr<IoHelper>& ioHelper, const orvik::Path& poolPath,
                                     const orvik::Path& indexPoolPath, const GroupID& groupId,
                                     const std::set<uint64_t>& bukIds)
{
    const uint8_t streamId = groupId.getStreamID();
    // With every commit id 0 each group is new, so the meta goes straight into the index pool.
    const CommitIDArray commitIdArr{};
    const PoolControl pc(poolPath, poolPath, indexPoolPath, indexPoolPath, SessionID, commitIdArr);
    BucketMetaAppend meta(streamId, UploadFunc());
    for (const uint64_t bukId : bukIds) {
        const BucketFileRead bucket(poolPath, streamId, bukId, ioHelper);
        const uint16_t chunkNum = bucket.getChunkNum();
        if (chunkNum == 0) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "buk [%lu] chunk count 0", bukId);
        }
        ORVIK_LOG_INFO("Recover dummy bucket meta: streamId[%u] bukId[%lu] chunkNum[%lu]",
                       static_cast<unsigned>(streamId), bukId, static_cast<uint64_t>(chunkNum));
        BucketIndexWrite index(SessionID, streamId, bukId, SeqID, bucket.getMode(), IsIntraDedup);
        for (uint16_t i = 0; i < chunkNum; ++i) {
            index.write(dummyFingerprint, IsSampled);
        }
        index.flush(pc, meta);
    }
    auto [modGroups, newGroups, modSegs, newSegs] = meta.flush();
    if (!modGroups.empty() || !modSegs.empty()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException,
                    "Modified group ids: [%zu], modified group seg ids: [%zu], should be empty", modGroups.size(),
                    modSegs.size());
    }
    if (newGroups != GroupIDSet{groupId}) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException,
                    "Impossible that flushed group id [%zu] and target group id [%s] is different", newGroups.size(),
                    groupId.getRelPath().c_str());
    }
    return newSegs;
}

} // namespace DedupEngine
