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

BucketMetaRead::Opened BucketMetaRead::_open(const PoolControl& pc, uint8_t streamID, uint64_t bukID)
{
    return {_prepare(pc, streamID, bukID), isStable(pc, streamID, bukID)};
}

BucketMetaRead::Opened BucketMetaRead::_open(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID)
{
    return {_prepare(indexPoolPath, streamID, bukID), true};
}

BucketInfo BucketMetaRead::_loadInfo(const Opened& opened, uint8_t streamID, uint64_t bukID)
{
    const auto record = readInfo(opened.meta, bukID, opened.blStable);
    return parse_info(streamID, bukID, record.first.get(), BUCKET_INFO_RECORD_LENG * record.second);
}

uint64_t BucketMetaRead::_loadSeqID(const Opened& opened, uint8_t streamID, uint64_t bukID)
{
    const auto record = readInfo(opened.meta, bukID, opened.blStable);
    return get_seq_id(streamID, bukID, record.first.get(), BUCKET_INFO_RECORD_LENG * record.second);
}

bool BucketMetaRead::_isSeqIDAvailable(const Opened& opened, uint8_t streamID, uint64_t bukID)
{
    const auto record = readInfo(opened.meta, bukID, opened.blStable);
    return is_seq_id_avail(streamID, bukID, record.first.get(), BUCKET_INFO_RECORD_LENG * record.second);
}

BucketMetaRead::Fingerprints BucketMetaRead::_loadWhole(const Opened& opened, uint64_t bukID)
{
    auto records = opened.meta.refFgp().read(slotOf(bukID), opened.blStable);
    return {std::move(records.first), static_cast<uint16_t>(records.second)};
}

BucketMetaRead::Fingerprints BucketMetaRead::_loadRange(const Opened& opened, uint8_t streamID, uint64_t bukID,
                                                        const std::vector<uint32_t>& vBlkCrc,
                                                        const BukExtentSet& bukEtSet)
{
    const uint32_t slot = slotOf(bukID);
    const auto [total, ranges] = get_range_list(bukEtSet, opened.meta.refFgp().getRecNum(slot));
    if (total == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Empty load range[%u][%lu]", unsigned{streamID}, bukID);
    }
    auto records = opened.meta.refFgp().readAdv(slot, ranges, vBlkCrc, opened.blStable);
    return {std::move(records.first), static_cast<uint16_t>(records.second)};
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
