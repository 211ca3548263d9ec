#include <fcntl.h>
#include <sys/mman.h>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_mmap.h"
#include "zelmdedup-engine/repository/bucket_meta.h"

namespace DedupEngine {

void rollbackBucketMeta(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID)
{
    const GroupID gid(streamID, bukID);
    const auto slot = static_cast<uint32_t>(bukID % GROUP_BUCKET_NUM);
    if (slot == 0) {
        // No committed bucket: the group lives in the write area, which the caller discards.
        return;
    }
    const orvik::Path infPath = getBucketInfoPath(indexPoolPath, gid);
    const auto fd = openIndexFile(infPath, O_RDWR);
    const auto mapTable = [&](size_t offset) {
        return orvik::ScopedMmap(*fd, static_cast<off_t>(offset), AlignedFile::HEADER_LENG, PROT_READ | PROT_WRITE,
                                 MAP_SHARED, true, std::nullopt);
    };
    orvik::ScopedMmap infHead = mapTable(BucketMeta::INFO_ALIGNED_HEADER_OFFSET);
    orvik::ScopedMmap fgpHead = mapTable(BucketMeta::FGPR_ALIGNED_HEADER_OFFSET);
    AlignedFile inf(BUCKET_INFO_RECORD_LENG, false, infHead);
    AlignedFile fgp(CHUNK_HASH_LENGTH, true, fgpHead);
    inf.rollback(slot);
    fgp.rollback(slot);
    const uint32_t infCrc = inf.flush().first;
    const uint32_t fgpCrc = fgp.flush().first;

    char buf[IndexHeader::LENGTH];
    fd->securePread(buf, sizeof(buf), 0);
    MetaHeader header(buf, infPath, OpenAction::Write);
    if (header.getInfoLastHeaderCrc() == infCrc && header.getFingerprintLastHeaderCrc() == fgpCrc) {
        ORVIK_LOG_ERROR("Rollback bucket meta header crc, info[%u][%u], fingerprint[%u][%u], [%s]",
                        header.getInfoLastHeaderCrc(), header.getInfoHeaderCrc(), header.getFingerprintLastHeaderCrc(),
                        header.getFingerprintHeaderCrc(), indexPoolPath.c_str());
        header.rollback();
        fd->pwrite(header.output(), IndexHeader::LENGTH, 0);
    } else if (header.getInfoHeaderCrc() != infCrc || header.getFingerprintHeaderCrc() != fgpCrc) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid aligned header crc[%s] when rollback", infPath.c_str());
    }
    fd->fsync();
}

} // namespace DedupEngine
