#include <fcntl.h>
#include <sys/mman.h>

#include <memory>
#include <string>

#include "bucket_info_record.h"
#include "orvik/authinfo.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_mmap.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/bucket_meta.h"

namespace DedupEngine {

namespace {

orvik::ScopedMmap mapWritableTable(const orvik::ScopedFd& fd, size_t offset)
{
    return {fd,          static_cast<off_t>(offset), AlignedFile::HEADER_LENG, PROT_READ | PROT_WRITE, MAP_SHARED, true,
            std::nullopt};
}

MetaHeader readHeader(const orvik::ScopedFd& fd, const orvik::Path& infPath)
{
    char buf[IndexHeader::LENGTH];
    fd.securePread(buf, sizeof(buf), 0);
    return {buf, infPath, OpenAction::Write};
}

std::shared_ptr<IoHelper> localIoHelper()
{
    return IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                             IoHelper::Mode::Default);
}

} // namespace

BucketMetaFix::BucketMetaFix() = default;

BucketMetaFix::~BucketMetaFix() = default;

BucketMeta& BucketMetaFix::_prepare(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID)
{
    const GroupID gid(streamID, bukID);
    if (_pMeta && _pMeta->getGroupID() == gid) {
        return *_pMeta;
    }
    _flush();
    const orvik::Path infPath = getBucketInfoPath(indexPoolPath, gid);
    const auto fd = openIndexFile(infPath, O_RDWR);
    orvik::ScopedMmap infHead = mapWritableTable(*fd, BucketMeta::INFO_ALIGNED_HEADER_OFFSET);
    orvik::ScopedMmap fgpHead = mapWritableTable(*fd, BucketMeta::FGPR_ALIGNED_HEADER_OFFSET);
    readHeader(*fd, infPath).checkCrc(infHead, fgpHead, infPath);
    const std::shared_ptr<IoHelper> ioHelper = localIoHelper();
    std::unique_ptr<AlignedIO> fgpIO =
        std::make_unique<FingerprintIO>(indexPoolPath, indexPoolPath, gid, false, UploadFunc(), ioHelper, true);
    std::unique_ptr<AlignedIO> infIO = std::make_unique<InfoIO>(indexPoolPath, gid, false, ioHelper);
    _pMeta = std::make_unique<BucketMeta>(infHead, fgpHead, infIO, fgpIO);
    return *_pMeta;
}

void BucketMetaFix::_flush()
{
    if (!_pMeta) {
        return;
    }
    const orvik::Path infPath = _pMeta->refInf().getPath();
    const auto [infCrc, fgpCrc, modified, created] = _pMeta->flush();
    const auto fd = openIndexFile(infPath, O_RDWR);
    MetaHeader header = readHeader(*fd, infPath);
    header.update(infCrc, fgpCrc, true);
    fd->pwrite(header.output(), IndexHeader::LENGTH, 0);
    fd->fsync();
    _pMeta.reset();
}

void BucketMetaFix::flush()
{
    _flush();
}

void BucketMetaFix::eraseFingerprint(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID, uint64_t seqID,
                                     uint32_t mode, uint64_t sessID)
{
    BucketMeta& meta = _prepare(indexPoolPath, streamID, bukID);
    const auto slot = static_cast<uint32_t>(bukID % GROUP_BUCKET_NUM);
    const uint32_t recNum = meta.refFgp().getRecNum(slot);
    const std::string zeros(size_t{recNum} * CHUNK_HASH_LENGTH, '\0');
    // The whole run is rewritten before its slot entry changes.
    const std::vector<uint32_t> vHashCrc = meta.refFgp().recoverReplaceAdv(slot, zeros.data(), recNum);
    char record[BUCKET_INFO_RECORD_LENG] = {};
    bucket_info_append(bukID, mode, sessID, seqID, {}, vHashCrc, record, InfoVersion::MAJOR, InfoVersion::MINOR);
    meta.refInf().recoverReplace(slot, record, 1);
}

} // namespace DedupEngine
