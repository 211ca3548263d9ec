#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "bucket_info_record.h"
#include "orvik/authinfo.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_mmap.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

orvik::ScopedMmap mapWritableTable(const orvik::ScopedFd& fd, size_t offset)
{
    return {fd,          static_cast<off_t>(offset), AlignedFile::HEADER_LENG, PROT_READ | PROT_WRITE, MAP_SHARED, true,
            std::nullopt};
}

std::shared_ptr<IoHelper> localIoHelper()
{
    return IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                             IoHelper::Mode::Default);
}

MetaHeader readHeader(const orvik::ScopedFd& fd, const orvik::Path& infPath)
{
    char buf[IndexHeader::LENGTH];
    fd.securePread(buf, sizeof(buf), 0);
    return {buf, infPath, OpenAction::Write};
}

} // namespace

BucketMetaAppend::BucketMetaAppend(uint8_t streamID, UploadFunc uploadFunc)
    : _streamID(streamID), _uploadFunc(std::move(uploadFunc))
{}

BucketMetaAppend::~BucketMetaAppend() = default;

void BucketMetaAppend::append(const PoolControl& pc, uint64_t bukID, uint32_t mode, uint64_t sessID, uint64_t seqID,
                              uint16_t chunkNum, const char* stHash, std::vector<uint16_t> vSamp)
{
    _append(pc, bukID, mode, sessID, seqID, chunkNum, stHash, vSamp, InfoVersion::MAJOR, InfoVersion::MINOR);
}

void BucketMetaAppend::appendTestOldVer(const PoolControl& pc, uint64_t bukID, uint32_t mode, uint64_t sessID,
                                        uint16_t chunkNum, const char* stHash, std::vector<uint16_t> vSamp,
                                        uint16_t majorVer, uint16_t minorVer)
{
    _append(pc, bukID, mode, sessID, 0, chunkNum, stHash, vSamp, majorVer, minorVer);
}

void BucketMetaAppend::_append(const PoolControl& pc, uint64_t bukID, uint32_t mode, uint64_t sessID, uint64_t seqID,
                               uint16_t chunkNum, const char* stHash, const std::vector<uint16_t>& vSamp,
                               uint16_t majorVer, uint16_t minorVer)
{
    const uint64_t commitID = pc.getCommitID(_streamID);
    if (bukID < commitID) {
        ORVIK_THROW(engine_error::DedupException, "Invalid append order[%u][%lu][%lu]", unsigned{_streamID}, bukID,
                    commitID);
    }
    const bool blNewGroup = isNewInfoGroup(pc, _streamID, bukID);
    _prepare(pc, bukID, blNewGroup);
    const auto slot = static_cast<uint32_t>(bukID % GROUP_BUCKET_NUM);
    const std::vector<uint32_t> vHashCrc = _pMeta->refFgp().appendAdv(slot, stHash, chunkNum, blNewGroup);
    char record[BUCKET_INFO_RECORD_LENG] = {};
    bucket_info_append(bukID, mode, sessID, seqID, vSamp, vHashCrc, record, majorVer, minorVer);
    _pMeta->refInf().append(slot, record, 1, blNewGroup);
}

void BucketMetaAppend::_prepare(const PoolControl& pc, uint64_t bukID, bool blNewGroup)
{
    const GroupID gid(_streamID, bukID);
    if (_pMeta && _pMeta->getGroupID() == gid) {
        return;
    }
    _flush(true);

    const orvik::Path& pool = blNewGroup ? pc.getIndexPoolWritePath() : pc.getIndexPoolPath();
    const orvik::Path infPath = blNewGroup ? prepareBucketInfoPath(pool, gid) : getBucketInfoPath(pool, gid);
    std::unique_ptr<orvik::ScopedFd> fd;
    bool created = false;
    if (blNewGroup && !infPath.exists()) {
        fd = openIndexFile(infPath, O_RDWR | O_CREAT | O_EXCL);
        created = true;
        if (orvik::os::fallocate(fd->get(), 0, 0, BUCKET_INFO_FILE_SIZE) != 0) {
            const int err = errno;
            fd.reset();
            // A file without room for its tables must not be found by the next attempt.
            infPath.unlink();
            ORVIK_THROW_ERRNO_VALUE(err, "failed to fallocate[%s][%d][%u]", infPath.c_str(), 0,
                                    static_cast<unsigned>(BUCKET_INFO_FILE_SIZE));
        }
    } else {
        fd = openIndexFile(infPath, O_RDWR);
    }
    orvik::ScopedMmap infHead = mapWritableTable(*fd, BucketMeta::INFO_ALIGNED_HEADER_OFFSET);
    orvik::ScopedMmap fgpHead = mapWritableTable(*fd, BucketMeta::FGPR_ALIGNED_HEADER_OFFSET);
    if (!created) {
        readHeader(*fd, infPath).checkCrc(infHead, fgpHead, infPath);
        const uint64_t commitID = pc.getCommitID(_streamID);
        const auto from = static_cast<uint32_t>(commitID % GROUP_BUCKET_NUM);
        const auto to = static_cast<uint32_t>(bukID % GROUP_BUCKET_NUM);
        _blUpdateLastHeaderCrc = !AlignedFile::isOccupied(infHead, from, to);
    }
    std::unique_ptr<AlignedIO> fgpIO = std::make_unique<FingerprintIO>(
        pc.getIndexPoolPath(), pc.getIndexPoolWritePath(), gid, false, _uploadFunc, localIoHelper());
    std::unique_ptr<AlignedIO> infIO = std::make_unique<InfoIO>(pool, gid, false, localIoHelper());
    _pMeta = std::make_unique<BucketMeta>(infHead, fgpHead, infIO, fgpIO);
    (blNewGroup ? _infNewSet : _infModSet).insert(gid);
}

void BucketMetaAppend::_flush(bool blPrepare)
{
    if (!_pMeta) {
        return;
    }
    const GroupID gid = _pMeta->getGroupID();
    const orvik::Path infPath = _pMeta->refInf().getPath();
    auto [infCrc, fgpCrc, modified, created] = _pMeta->flush();

    const auto fd = openIndexFile(infPath, O_RDWR);
    if (_infNewSet.contains(gid)) {
        MetaHeader header(infCrc, fgpCrc);
        fd->pwrite(header.output(), IndexHeader::LENGTH, 0);
    } else {
        MetaHeader header = readHeader(*fd, infPath);
        header.update(infCrc, fgpCrc, _blUpdateLastHeaderCrc);
        fd->pwrite(header.output(), IndexHeader::LENGTH, 0);
    }
    fd->fsync();
    _fgpModSet.merge(modified);
    _fgpNewSet.merge(created);
    _pMeta.reset();
    _blUpdateLastHeaderCrc = false;
    if (blPrepare && _uploadFunc) {
        _uploadFunc(infPath);
    }
}

BucketMetaAppend::FlushResult BucketMetaAppend::flush()
{
    _flush(false);
    return {std::exchange(_infModSet, {}), std::exchange(_infNewSet, {}), std::exchange(_fgpModSet, {}),
            std::exchange(_fgpNewSet, {})};
}

} // namespace DedupEngine
