#include "zelmdedup-engine/repository/bucket_meta_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "transfer_data.pb.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

constexpr auto DefaultFile = orvik::Grpc::DataChannel::RequestFileType::Default;
// A committed segment is copied under this name first, so that the write area never holds a
// short copy under the segment's own name.
constexpr const char* SegmentCopySuffix = ".copy_temp";

void refuseRemoteWriter(const std::shared_ptr<IoHelper>& ioHelper, bool blReadOnly)
{
    if (!blReadOnly && ioHelper->getAuthType() != orvik::AuthInfo::Local) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "open remote file without read only mode[%s]", "");
    }
}

} // namespace

std::unique_ptr<orvik::ScopedFd> openIndexFile(const orvik::Path& path, int openFlag)
{
    auto fd = std::make_unique<orvik::ScopedFd>(path, openFlag | O_CLOEXEC, BUCKET_META_FILE_MODE);
    if ((openFlag & O_CREAT) != 0 && ::fchmod(fd->get(), BUCKET_META_FILE_MODE) != 0) {
        ORVIK_THROW_ERRNO("failed to chmod[%s]", path.c_str());
    }
    return fd;
}

InfoIO::InfoIO(const orvik::Path& indexPoolPath, const GroupID& gid, bool blReadOnly,
               const std::shared_ptr<IoHelper>& ioHelper)
    : AlignedIO(gid, blReadOnly)
{
    refuseRemoteWriter(ioHelper, blReadOnly);
    const orvik::Path infPath = getBucketInfoPath(indexPoolPath, gid);
    _pFd = blReadOnly ? ioHelper->getCachedSequenceIdScopedFdReader(infPath, DefaultFile)
                      : openIndexFile(infPath, O_WRONLY);
}

void InfoIO::pread(char* buf, size_t len, uint32_t offset, bool /*blStable*/)
{
    if (!_blReadOnly) {
        ORVIK_THROW(engine_error::DedupException, "Invalid workflow[%s]", getPath().c_str());
    }
    if (_pFd->pread(buf, len, offset) != len) {
        ORVIK_THROW(engine_error::DedupException, "failed to read[%u][%zu][%s]", offset, len, getPath().c_str());
    }
}

void InfoIO::pwrite(const char* buf, size_t len, uint32_t offset, bool /*blNewGroup*/)
{
    if (_blReadOnly) {
        ORVIK_THROW(engine_error::DedupException, "Invalid workflow[%s]", getPath().c_str());
    }
    _pFd->pwrite(buf, len, offset);
}

FingerprintIO::FingerprintIO(const orvik::Path& indexPoolPath, const orvik::Path& indexPoolWrite, const GroupID& gid,
                             bool blReadOnly, UploadFunc uploadFunc, const std::shared_ptr<IoHelper>& ioHelper,
                             bool blRewrite)
    : AlignedIO(gid, blReadOnly), _indexPoolPath(indexPoolPath), _indexPoolWrite(indexPoolWrite),
      _uploadFunc(std::move(uploadFunc)), _ioHelper(ioHelper), _blRewrite(blRewrite)
{
    refuseRemoteWriter(ioHelper, blReadOnly);
}

bool FingerprintIO::_isLocal() const
{
    return _ioHelper->getAuthType() == orvik::AuthInfo::Local;
}

std::pair<bool, uint64_t> FingerprintIO::_openSeek(uint64_t offset, int openFlag, bool blWritePool)
{
    if (!_isLocal() && (openFlag != O_RDONLY || blWritePool)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "open remote file for write[%s]", getPath().c_str());
    }
    const uint16_t seg = getSegIdx(offset);
    const GroupSegID gs(_gid, seg);
    bool blOpen = false;
    if (!(_pFd && seg == _curSegIdx && (_blWritePool || !blWritePool))) {
        if (_pFd && !_blReadOnly && _uploadFunc) {
            const orvik::Path done = getPath();
            _pFd.reset();
            _uploadFunc(done);
        }
        if (blWritePool) {
            _pFd = openIndexFile(prepareFingerprintPath(_indexPoolWrite, gs), openFlag);
        } else {
            const orvik::Path path = getFingerprintPath(_indexPoolPath, gs);
            _pFd = _blReadOnly ? _ioHelper->getCachedSequenceIdScopedFdReader(path, DefaultFile)
                               : openIndexFile(path, openFlag);
        }
        _curSegIdx = seg;
        _blWritePool = blWritePool;
        blOpen = true;
    }
    const uint64_t pos = _pFd->lseek(getSegOff(offset), SEEK_SET);
    return {blOpen, SegmentSize - pos};
}

void FingerprintIO::pread(char* buf, size_t len, uint32_t offset, bool blStable)
{
    if (!_blReadOnly) {
        ORVIK_THROW(engine_error::DedupException, "Invalid workflow[%s]", getPath().c_str());
    }
    for (size_t done = 0; done < len;) {
        const uint64_t left = _openSeek(uint64_t{offset} + done, O_RDONLY, !blStable).second;
        const size_t step = static_cast<size_t>(std::min<uint64_t>(left, len - done));
        if (_pFd->read(buf + done, step) != step) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid read range[%u][%zu][%s]", offset, len,
                        getPath().c_str());
        }
        done += step;
    }
}

bool FingerprintIO::_copyCommittedSegment(const GroupSegID& gs)
{
    const orvik::Path src = getFingerprintPath(_indexPoolPath, gs);
    const orvik::Path dst = prepareFingerprintPath(_indexPoolWrite, gs);
    if (dst.exists()) {
        return src.exists();
    }
    const orvik::Path temp = orvik::Path(dst).concat(SegmentCopySuffix);
    forceUnlink(temp);
    try {
        safeCopy(src, temp);
        safeRename(temp, dst);
    } catch (...) {
        forceUnlink(temp);
        throw;
    }
    return true;
}

void FingerprintIO::pwrite(const char* buf, size_t len, uint32_t offset, bool blNewGroup)
{
    if (_blReadOnly) {
        ORVIK_THROW(engine_error::DedupException, "Invalid workflow[%s]", getPath().c_str());
    }
    for (size_t done = 0; done < len;) {
        const uint64_t o = uint64_t{offset} + done;
        const GroupSegID gs(_gid, getSegIdx(o));
        std::pair<bool, uint64_t> opened;
        if (!_pFd && !blNewGroup && getSegOff(o) != 0) {
            const bool blMod = _copyCommittedSegment(gs);
            opened = _openSeek(o, O_WRONLY, true);
            if (opened.first) {
                (blMod ? _modSet : _newSet).insert(gs);
            }
        } else {
            // Only the first segment of a writer may exist already; every one a run crosses into is new,
            // except when committed runs are rewritten.
            const int flags = _blRewrite ? O_WRONLY : _pFd ? O_WRONLY | O_CREAT | O_EXCL : O_WRONLY | O_CREAT;
            opened = _openSeek(o, flags, true);
            if (opened.first) {
                _newSet.insert(gs);
            }
        }
        const size_t step = static_cast<size_t>(std::min<uint64_t>(opened.second, len - done));
        _pFd->write(buf + done, step);
        done += step;
    }
}

std::pair<GroupSegIDSet, GroupSegIDSet> FingerprintIO::flush()
{
    return {std::exchange(_modSet, {}), std::exchange(_newSet, {})};
}

} // namespace DedupEngine
