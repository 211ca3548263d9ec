#include <sys/mman.h>

#include "bucket_info_record.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_mmap.h"
#include "transfer_data.pb.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

uint32_t slotOf(uint64_t bukID)
{
    return static_cast<uint32_t>(bukID % GROUP_BUCKET_NUM);
}

bool isStable(const PoolControl& pc, uint8_t streamID, uint64_t bukID)
{
    return bukID < pc.getCommitID(streamID);
}

AlignedFile::Records readInfo(BucketMeta& meta, uint64_t bukID, bool blStable)
{
    return meta.refInf().read(slotOf(bukID), blStable);
}

} // namespace

BucketMetaRead::BucketMetaRead(std::shared_ptr<IoHelper> ioHelper) : _ioHelper(std::move(ioHelper)) {}

BucketMeta& BucketMetaRead::_initMeta(const orvik::Path& infPoolPath, const orvik::Path& indexPoolPath,
                                      const orvik::Path& indexPoolWrite, const GroupID& gid)
{
    auto meta = BucketMeta::GetBucketMeta(infPoolPath, indexPoolPath, indexPoolWrite, gid, _ioHelper);
    return **_cache.set(gid, std::move(meta));
}

BucketMeta& BucketMetaRead::_prepare(const PoolControl& pc, uint8_t streamID, uint64_t bukID)
{
    const GroupID gid(streamID, bukID);
    if (auto* cached = _cache.get(gid)) {
        return **cached;
    }
    const orvik::Path& infPool =
        isNewInfoGroup(pc, streamID, bukID) ? pc.getIndexPoolWritePath() : pc.getIndexPoolPath();
    return _initMeta(infPool, pc.getIndexPoolPath(), pc.getIndexPoolWritePath(), gid);
}

BucketMeta& BucketMetaRead::_prepare(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID)
{
    const GroupID gid(streamID, bukID);
    if (auto* cached = _cache.get(gid)) {
        return **cached;
    }
    return _initMeta(indexPoolPath, indexPoolPath, indexPoolPath, gid);
}

BucketInfo BucketMetaRead::loadInfo(const PoolControl& pc, uint8_t streamID, uint64_t bukID)
{
    const auto record = readInfo(_prepare(pc, streamID, bukID), bukID, isStable(pc, streamID, bukID));
    return parse_info(streamID, bukID, record.first.get(), BUCKET_INFO_RECORD_LENG * record.second);
}

BucketInfo BucketMetaRead::loadInfo(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID)
{
    const auto record = readInfo(_prepare(indexPoolPath, streamID, bukID), bukID, true);
    return parse_info(streamID, bukID, record.first.get(), BUCKET_INFO_RECORD_LENG * record.second);
}

uint64_t BucketMetaRead::loadSeqID(const PoolControl& pc, uint8_t streamID, uint64_t bukID)
{
    const auto record = readInfo(_prepare(pc, streamID, bukID), bukID, isStable(pc, streamID, bukID));
    return get_seq_id(streamID, bukID, record.first.get(), BUCKET_INFO_RECORD_LENG * record.second);
}

uint64_t BucketMetaRead::loadSeqID(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID)
{
    const auto record = readInfo(_prepare(indexPoolPath, streamID, bukID), bukID, true);
    return get_seq_id(streamID, bukID, record.first.get(), BUCKET_INFO_RECORD_LENG * record.second);
}

bool BucketMetaRead::isSeqIDAvailable(const PoolControl& pc, uint8_t streamID, uint64_t bukID)
{
    const auto record = readInfo(_prepare(pc, streamID, bukID), bukID, isStable(pc, streamID, bukID));
    return is_seq_id_avail(streamID, bukID, record.first.get(), BUCKET_INFO_RECORD_LENG * record.second);
}

bool BucketMetaRead::isSeqIDAvailable(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID)
{
    const auto record = readInfo(_prepare(indexPoolPath, streamID, bukID), bukID, true);
    return is_seq_id_avail(streamID, bukID, record.first.get(), BUCKET_INFO_RECORD_LENG * record.second);
}

BucketMetaRead::Fingerprints BucketMetaRead::loadFingerprint(const PoolControl& pc, uint8_t streamID, uint64_t bukID)
{
    auto records = _prepare(pc, streamID, bukID).refFgp().read(slotOf(bukID), isStable(pc, streamID, bukID));
    return {std::move(records.first), static_cast<uint16_t>(records.second)};
}

BucketMetaRead::Fingerprints BucketMetaRead::loadFingerprint(const orvik::Path& indexPoolPath, uint8_t streamID,
                                                             uint64_t bukID)
{
    auto records = _prepare(indexPoolPath, streamID, bukID).refFgp().read(slotOf(bukID), true);
    return {std::move(records.first), static_cast<uint16_t>(records.second)};
}

BucketMetaRead::Fingerprints BucketMetaRead::_loadRange(BucketMeta& meta, uint8_t streamID, uint64_t bukID,
                                                        const std::vector<uint32_t>& vBlkCrc,
                                                        const BukExtentSet& bukEtSet, bool blStable)
{
    const uint32_t slot = slotOf(bukID);
    const auto [total, ranges] = get_range_list(bukEtSet, meta.refFgp().getRecNum(slot));
    if (total == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Empty load range[%u][%lu]", unsigned{streamID}, bukID);
    }
    auto records = meta.refFgp().readAdv(slot, ranges, vBlkCrc, blStable);
    return {std::move(records.first), static_cast<uint16_t>(records.second)};
}

BucketMetaRead::Fingerprints BucketMetaRead::loadFingerprint(const PoolControl& pc, uint8_t streamID, uint64_t bukID,
                                                             const std::vector<uint32_t>& vBlkCrc,
                                                             const BukExtentSet& bukEtSet)
{
    return _loadRange(_prepare(pc, streamID, bukID), streamID, bukID, vBlkCrc, bukEtSet, isStable(pc, streamID, bukID));
}

BucketMetaRead::Fingerprints BucketMetaRead::loadFingerprint(const orvik::Path& indexPoolPath, uint8_t streamID,
                                                             uint64_t bukID, const std::vector<uint32_t>& vBlkCrc,
                                                             const BukExtentSet& bukEtSet)
{
    return _loadRange(_prepare(indexPoolPath, streamID, bukID), streamID, bukID, vBlkCrc, bukEtSet, true);
}

std::set<uint64_t> BucketMetaRead::loadOccupiedBucketIds(const orvik::Path& indexPoolPath, const GroupID& groupId)
{
    BucketMeta& meta = _prepare(indexPoolPath, groupId.getStreamID(), groupId.getStartBucketID());
    std::set<uint64_t> ids;
    for (uint32_t slot = 0; slot < AlignedFile::SLOT_NUM; ++slot) {
        if (meta.refInf()._cmeta(slot).occupied() || meta.refFgp()._cmeta(slot).occupied()) {
            ids.insert(groupId.getStartBucketID() + slot);
        }
    }
    return ids;
}

std::pair<bool, GroupSegID> BucketMetaRead::getInUseFingerprintGroupSegID(const orvik::Path& indexPoolPath,
                                                                          uint8_t streamID, uint64_t commitID,
                                                                          const std::shared_ptr<IoHelper>& ioHelper)
{
    const GroupID gid(streamID, commitID);
    const auto fd = ioHelper->getCachedSequenceIdScopedFdReader(getBucketInfoPath(indexPoolPath, gid),
                                                                orvik::Grpc::DataChannel::RequestFileType::Default);
    orvik::ScopedMmap table(*fd, BucketMeta::FGPR_ALIGNED_HEADER_OFFSET, AlignedFile::HEADER_LENG, PROT_READ,
                            MAP_SHARED, false, std::nullopt);
    const AlignedFile fgp(CHUNK_HASH_LENGTH, true, table);
    const uint64_t end = fgp.findLastOffset(static_cast<uint32_t>(commitID % GROUP_BUCKET_NUM));
    if (FingerprintIO::getSegOff(end) != 0) {
        return {true, GroupSegID(gid, FingerprintIO::getSegIdx(end))};
    }
    return {false, GroupSegID(GroupID(), 0xFFFF)};
}

} // namespace DedupEngine
