#include "zelmdedup-engine/repository/bucket_meta.h"

#include <fcntl.h>
#include <sys/mman.h>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_mmap.h"
#include "transfer_data.pb.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

orvik::ScopedMmap mapTable(const orvik::ScopedFd& fd, size_t offset)
{
    return {fd, static_cast<off_t>(offset), AlignedFile::HEADER_LENG, PROT_READ, MAP_SHARED, false, std::nullopt};
}

} // namespace

bool isNewInfoGroup(const PoolControl& pc, const GroupID& groupId)
{
    const uint64_t commitID = pc.getCommitID(groupId.getStreamID());
    const GroupID commitGroup(groupId.getStreamID(), commitID);
    if (commitGroup < groupId) {
        return true;
    }
    return commitGroup == groupId && commitID % GROUP_BUCKET_NUM == 0;
}

bool isNewInfoGroup(const PoolControl& pc, uint8_t streamId, uint64_t bukId)
{
    return isNewInfoGroup(pc, GroupID(streamId, bukId));
}

BucketMeta::BucketMeta(orvik::ScopedMmap& infHead, orvik::ScopedMmap& fgpHead, std::unique_ptr<AlignedIO>& pInfIO,
                       std::unique_ptr<AlignedIO>& pFgpIO)
    : _gid(pInfIO->getGroupID()), _inf(BUCKET_INFO_RECORD_LENG, false, infHead, pInfIO, BUCKET_INFO_DATA_OFFSET),
      _fgp(CHUNK_HASH_LENGTH, true, fgpHead, pFgpIO, 0)
{}

std::unique_ptr<BucketMeta> BucketMeta::GetBucketMeta(const orvik::Path& infPoolPath, const orvik::Path& indexPoolPath,
                                                      const orvik::Path& indexPoolWrite, const GroupID& groupID,
                                                      const std::shared_ptr<IoHelper>& ioHelper)
{
    const orvik::Path infPath = getBucketInfoPath(infPoolPath, groupID);
    const auto fd =
        ioHelper->getCachedSequenceIdScopedFdReader(infPath, orvik::Grpc::DataChannel::RequestFileType::Default);
    const uint64_t size = fd->getSize();
    if (size < BUCKET_INFO_DATA_OFFSET) {
        ORVIK_THROW(engine_error::DataNotExist, "Bucket info file[%s] is too small[%lu] to read", infPath.c_str(),
                    size);
    }
    orvik::ScopedMmap infHead = mapTable(*fd, INFO_ALIGNED_HEADER_OFFSET);
    orvik::ScopedMmap fgpHead = mapTable(*fd, FGPR_ALIGNED_HEADER_OFFSET);
    std::unique_ptr<AlignedIO> fgpIO =
        std::make_unique<FingerprintIO>(indexPoolPath, indexPoolWrite, groupID, true, UploadFunc(), ioHelper);
    std::unique_ptr<AlignedIO> infIO = std::make_unique<InfoIO>(infPoolPath, groupID, true, ioHelper);
    return std::make_unique<BucketMeta>(infHead, fgpHead, infIO, fgpIO);
}

void BucketMeta::CheckBucketMetaCrc(const orvik::Path& infPath)
{
    const orvik::ScopedFd fd(infPath, O_RDONLY | O_CLOEXEC);
    const orvik::ScopedMmap infHead = mapTable(fd, INFO_ALIGNED_HEADER_OFFSET);
    const orvik::ScopedMmap fgpHead = mapTable(fd, FGPR_ALIGNED_HEADER_OFFSET);
    char buf[IndexHeader::LENGTH];
    fd.securePread(buf, sizeof(buf), 0);
    MetaHeader(buf, infPath, OpenAction::Read).checkCrc(infHead, fgpHead, infPath);
}

BucketMeta::FlushResult BucketMeta::flush()
{
    auto [infCrc, infIO] = _inf.flush();
    infIO->fsync();
    auto [fgpCrc, alignedIO] = _fgp.flush();
    auto* fgpIO = dynamic_cast<FingerprintIO*>(alignedIO.get());
    if (fgpIO == nullptr) {
        ORVIK_THROW(engine_error::DedupException, "Invalid fingerprint IO");
    }
    auto [modified, created] = fgpIO->flush();
    return {infCrc, fgpCrc, std::move(modified), std::move(created)};
}

std::pair<uint16_t, std::vector<AlignedFile::RecordRange>> get_range_list(const BukExtentSet& bukEtSet, uint32_t recNum)
{
    std::vector<AlignedFile::RecordRange> ranges;
    uint32_t total = 0;
    size_t taken = 0;
    const uint32_t extentNum = std::min<uint32_t>((recNum + EXTENT_CHUNK_NUM - 1) / EXTENT_CHUNK_NUM, EXTENT_UNIT_NUM);
    for (uint32_t e = 0; e < extentNum; ++e) {
        if (!bukEtSet.test(e)) {
            continue;
        }
        const uint32_t first = e * EXTENT_CHUNK_NUM;
        const uint32_t count = std::min<uint32_t>(recNum - first, EXTENT_CHUNK_NUM);
        if (!ranges.empty() && uint32_t{ranges.back().first} + ranges.back().second == first) {
            ranges.back().second = static_cast<uint16_t>(ranges.back().second + count);
        } else {
            ranges.emplace_back(static_cast<uint16_t>(first), static_cast<uint16_t>(count));
        }
        total += count;
        ++taken;
    }
    if (taken != bukEtSet.count()) {
        ORVIK_THROW(engine_error::DedupException, "invalid workflow");
    }
    return {static_cast<uint16_t>(total), std::move(ranges)};
}

} // namespace DedupEngine
