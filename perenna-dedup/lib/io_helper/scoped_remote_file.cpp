/*
 * Opens cloud files through a CloudDownloader and reads them from local descriptors, either whole
 * or one partition-sized block at a time. Errors steer the control flow: the retry decorator
 * repeats an attempt with refreshed metadata, and FileContentChange makes the prepare functions
 * drop local copies and start over. Both readers swap descriptors inside const reads through
 * replaceDescriptor, so a const reader still changes state. The whole-file reader keeps its
 * position in the descriptor, while the partition reader keeps it in _offset, because its
 * descriptor changes with the block.
 */
#include "io_helper/scoped_remote_file.h"

#include <unistd.h>

#include <algorithm>

#include "orvik/bucket_seq_info.h"
#include "orvik/exception/throw.h"
#include "orvik/os/fs_util.h"

namespace DedupEngine {

namespace {

// Gives up the descriptor of a ScopedFd without closing it.
class ReleasedFd : public orvik::ScopedFd {
public:
    explicit ReleasedFd(orvik::ScopedFd&& fd) : ScopedFd(std::move(fd)) {}
    orvik::os::FileHandle release()
    {
        const orvik::os::FileHandle handle = _fh;
        // Without the -1 the temporary built in steal_fd would still own the handle it returns and
        // could close it on destruction.
        _fh = -1;
        _path.clear();
        return handle;
    }
};

// Bounds the tries of ScopedRemoteFile::securePread; each try after the first also runs
// prepare_fd, which has its own budget of _retryMax.
constexpr int SecureReadAttempts = 10;

} // namespace

orvik::ScopedFd prepare_fd(CloudDownloader& downloader, const orvik::Path& relative, bool update, int retryMax)
{
    // Only FileContentChange turns this loop, and each pass starts with a full budget of retryMax
    // attempts. Any other error, such as the decorator's final FileNotExist, leaves the function.
    while (true) {
        try {
            return download_retry_decorator<orvik::ScopedFd>(
                [&](int retry) {
                    // The condition groups as (retry != 0 || update), so plain prepare is used
                    // only for a first attempt without update.
                    return retry != 0 || update ? downloader.syncedPrepare(relative, relative)
                                                : downloader.prepare(relative, relative);
                },
                relative, retryMax, false);
        } catch (const orvik::exception::FileContentChange&) {
            downloader.remove(relative);
        }
    }
}

orvik::Path get_block_full_path(const orvik::Path& relative, uint64_t blockIndex)
{
    // Block 3 of a/b becomes a/b/3, so the blocks lie under the file's own path and
    // removePrefix(relative) can address them together.
    return orvik::Path(relative).join(std::to_string(blockIndex));
}

orvik::ScopedFd download_and_open_block_helper(CloudDownloader& downloader, const orvik::Path& relative,
                                               const std::optional<uint64_t>& seqId, uint64_t partitionSize,
                                               uint64_t offset, bool update)
{
    if (partitionSize == 0) {
        ORVIK_THROW(orvik::exception::Exception, "Invalid Usage: partitionSize = 0");
    }
    const uint64_t blockIndex = offset / partitionSize;
    const orvik::Path blockPath = get_block_full_path(relative, blockIndex);
    CloudLatestSequenceIdCache& cache = downloader.getSeqIdCache();
    const CloudLatestSequenceIdCache::ParsedFileInfo fileInfo = update ? cache.sync(relative) : cache.lookup(relative);
    // Raised as FileNotExist because the decorator retries that type, and the retry comes with
    // update set, so an entry that merely lagged behind seqId gets synced. An entry without a
    // sequence id fails as well; a caller without seqId accepts whatever version is current.
    if (seqId && (!fileInfo.sequenceId || !orvik::BucketSeqInfo::isMatch(*seqId, *fileInfo.sequenceId))) {
        ORVIK_THROW(orvik::exception::FileNotExist, "future sequence id[%s][%lu]", relative.c_str(),
                    static_cast<unsigned long>(*seqId));
    }
    // An unknown size counts as 0, so the check below then refuses every offset.
    const uint64_t fileSize = fileInfo.getSize().value_or(0);
    // This also protects the subtraction further down: blockOffset <= offset < fileSize, so
    // fileSize - blockOffset cannot wrap.
    if (offset >= fileSize) {
        ORVIK_THROW(orvik::exception::InvalidFileSize, "invalid offset [%ld] filesize[%lu]", static_cast<long>(offset),
                    static_cast<unsigned long>(fileSize));
    }
    // With partitionSize 4096, offset 10000 and fileSize 10500, blockIndex is 2, blockOffset is
    // 8192 and the length is min(4096, 2308) = 2308.
    const uint64_t blockOffset = blockIndex * partitionSize;
    return downloader.rangePrepare(blockPath, relative, blockOffset, std::min(partitionSize, fileSize - blockOffset));
}

orvik::ScopedFd download_and_open_block(CloudDownloader& downloader, const orvik::Path& relative,
                                        const std::optional<uint64_t>& seqId, uint64_t partitionSize, uint64_t offset,
                                        int retryMax, bool retryInvalidFileSize, bool forceUpdate)
{
    return download_retry_decorator<orvik::ScopedFd>(
        [&](int retry) {
            return download_and_open_block_helper(downloader, relative, seqId, partitionSize, offset,
                                                  retry != 0 || forceUpdate);
        },
        relative, retryMax, retryInvalidFileSize);
}

orvik::ScopedFd prepare_partition_fd(CloudDownloader& downloader, const orvik::Path& relative,
                                     const std::optional<uint64_t>& seqId, uint64_t partitionSize, uint64_t offset,
                                     int retryMax, bool forceUpdate)
{
    // A changed file invalidates all of its blocks, not just the one asked for, hence removePrefix
    // before the next pass. InvalidFileSize is not retried here, so an offset past the end
    // surfaces at once.
    while (true) {
        try {
            return download_and_open_block(downloader, relative, seqId, partitionSize, offset, retryMax, false,
                                           forceUpdate);
        } catch (const orvik::exception::FileContentChange&) {
            downloader.removePrefix(relative);
        }
    }
}

orvik::os::FileHandle steal_fd(orvik::ScopedFd&& fd, const orvik::Path& path, int oldfh, uint64_t offset)
{
    // Seeking comes before the close, so a throw here leaves oldfh open and still the caller's.
    if (offset != 0) {
        fd.lseek(static_cast<int64_t>(offset), SEEK_SET);
    }
    if (oldfh != -1 && ::close(oldfh) != 0) {
        ORVIK_LOG_ERROR("failed to close file[%s][%m]", path.c_str());
    }
    return ReleasedFd(std::move(fd)).release();
}

ScopedRemoteFile::ScopedRemoteFile(CloudDownloader& downloader, const orvik::Path& path, bool forceUpdate, int retryMax)
    : ScopedRemoteFile(prepare_fd(downloader, path.relative(downloader.getLocalBase()), forceUpdate, retryMax),
                       downloader, retryMax, path.relative(downloader.getLocalBase()))
{}

ScopedRemoteFile::ScopedRemoteFile(orvik::ScopedFd&& fd, CloudDownloader& downloader, int retryMax,
                                   const orvik::Path& relative)
    : ScopedFd(std::move(fd)), _downloader(downloader), _retryMax(retryMax), _relative(relative)
{}

void ScopedRemoteFile::replaceDescriptor(orvik::ScopedFd&& fd, uint64_t offset) const
{
    auto* self = const_cast<ScopedRemoteFile*>(this);
    // The path is copied before steal_fd empties fd. _path keeps its old value until after that
    // call, which logs it if closing the old descriptor fails.
    const orvik::Path copyPath = fd.getPath();
    self->_fh = steal_fd(std::move(fd), _path, _fh, offset);
    self->_path = copyPath;
}

size_t ScopedRemoteFile::securePread(char* stBuf, size_t cbBuf, uint64_t offset) const
{
    try {
        // A short read counts as retryable here, and from the second try on _securePread reopens
        // the copy. When the tries run out, the decorator's FileNotExist is turned into
        // DataCorrupt below.
        return download_retry_decorator<size_t>(
            [&](int retry) { return _securePread(stBuf, cbBuf, offset, retry != 0); }, _relative, SecureReadAttempts,
            true);
    } catch (const orvik::exception::FileNotExist&) {
        ORVIK_THROW(orvik::exception::DataCorrupt,
                    "securePread fail maybe you have no such size data on cloud cbBuf[%zu] offset[%lu]", cbBuf,
                    static_cast<unsigned long>(offset));
    }
}

size_t ScopedRemoteFile::_securePread(char* stBuf, size_t cbBuf, uint64_t offset, bool update) const
{
    if (update) {
        // The entry is refreshed here, so prepare_fd can be called with update false. The position
        // is taken from the old descriptor and set on the new one; otherwise the relative seek in
        // secureRead would start from the wrong place.
        _downloader.getSeqIdCache().sync(_relative);
        ORVIK_LOG_INFO("updateMeta nothing need to update path[%s]", _path.c_str());
        const uint64_t position = lseek(0, SEEK_CUR);
        replaceDescriptor(prepare_fd(_downloader, _relative, false, _retryMax), position);
    }
    const size_t cbRead = pread(stBuf, cbBuf, offset);
    if (cbRead != cbBuf) {
        ORVIK_THROW(orvik::exception::InvalidFileSize, "expect cbRead[%zu] == cbBuf[%zu]", cbRead, cbBuf);
    }
    return cbRead;
}

size_t ScopedRemoteFile::secureRead(char* stBuf, size_t cbBuf) const
{
    // The seek comes last, so a read that throws does not advance the position.
    const uint64_t position = lseek(0, SEEK_CUR);
    const size_t cbRead = securePread(stBuf, cbBuf, position);
    lseek(static_cast<int64_t>(cbRead), SEEK_CUR);
    return cbRead;
}

// The base is constructed first, so partitionSize 0 has already been refused before the division
// for _currentBlock, and the size lookup follows the one that opened the first block.
ScopedPartitionRemoteFile::ScopedPartitionRemoteFile(CloudDownloader& downloader, const orvik::Path& path,
                                                     const std::optional<uint64_t>& seqId, bool forceUpdate,
                                                     uint64_t offset, uint64_t partitionSize, int retryMax)
    : ScopedRemoteFile(prepare_partition_fd(downloader, path.relative(downloader.getLocalBase()), seqId, partitionSize,
                                            offset, retryMax, forceUpdate),
                       downloader, retryMax, path.relative(downloader.getLocalBase())),
      _realPath(path), _seqId(seqId), _partitionSize(partitionSize),
      _fileSize(downloader.getSeqIdCache().lookup(_relative).getSize().value_or(0)),
      _currentBlock(offset / partitionSize)
{}

void ScopedPartitionRemoteFile::_openBlock(uint64_t blockIndex, bool retryInvalidFileSize) const
{
    try {
        replaceDescriptor(download_and_open_block(_downloader, _relative, _seqId, _partitionSize,
                                                  blockIndex * _partitionSize, _retryMax, retryInvalidFileSize, false),
                          0);
        // Set only after the swap succeeded, so that a failed download leaves _currentBlock naming
        // the block _fh still has open.
        _currentBlock = blockIndex;
    } catch (const orvik::exception::FileContentChange&) {
        // The error is passed on instead of looping as in prepare_partition_fd: earlier reads may
        // already have returned bytes of the old content, and a silent restart would mix the two.
        _downloader.removePrefix(_relative);
        throw;
    }
}

size_t ScopedPartitionRemoteFile::_pread(char* stBuf, size_t cbBuf, uint64_t offset, bool secure) const
{
    size_t cbRead = 0;
    // With _partitionSize 4096, a read of 200 bytes at 4000 takes 96 bytes from block 0, then
    // offset is 4096 and the other 104 come from the start of block 1.
    while (cbRead != cbBuf) {
        const uint64_t blockIndex = offset / _partitionSize;
        if (blockIndex != _currentBlock) {
            try {
                // Without secure, a block starting past the end raises InvalidFileSize, which ends
                // the read with the bytes gathered so far. With secure, that error is retried
                // until the decorator gives up with FileNotExist, which becomes DataCorrupt.
                _openBlock(blockIndex, secure);
            } catch (const orvik::exception::InvalidFileSize&) {
                break;
            } catch (const orvik::exception::FileNotExist&) {
                ORVIK_THROW(orvik::exception::DataCorrupt,
                            "try to range download but that file[%s] range[offset[%lu]-len[%lu]] not exist ",
                            _realPath.c_str(), static_cast<unsigned long>(blockIndex * _partitionSize),
                            static_cast<unsigned long>(_partitionSize));
            }
        }
        const size_t k = orvik::os::preadAdv(_fh, stBuf + cbRead, cbBuf - cbRead, offset % _partitionSize);
        cbRead += k;
        offset += k;
        // No progress means the open block has no data at this offset; without this exit the loop
        // would never end.
        if (k == 0) {
            break;
        }
    }
    return cbRead;
}

size_t ScopedPartitionRemoteFile::pread(char* stBuf, size_t cbBuf, uint64_t offset) const
{
    return _pread(stBuf, cbBuf, offset, false);
}

size_t ScopedPartitionRemoteFile::securePread(char* stBuf, size_t cbBuf, uint64_t offset) const
{
    return _pread(stBuf, cbBuf, offset, true);
}

size_t ScopedPartitionRemoteFile::read(char* stBuf, size_t cbBuf) const
{
    const size_t cbRead = pread(stBuf, cbBuf, _offset);
    _offset += cbRead;
    return cbRead;
}

size_t ScopedPartitionRemoteFile::secureRead(char* stBuf, size_t cbBuf) const
{
    const size_t cbRead = securePread(stBuf, cbBuf, _offset);
    _offset += cbRead;
    return cbRead;
}

// Moves only _offset: no block is fetched until the next read, and a position past the end is
// accepted.
uint64_t ScopedPartitionRemoteFile::lseek(int64_t offset, int whence) const
{
    if (offset < 0 && _offset < static_cast<uint64_t>(-offset)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid offset [%lu]", static_cast<unsigned long>(_offset));
    }
    switch (whence) {
    case SEEK_CUR:
        // A negative offset works through unsigned wrap-around: _offset 20 with offset -5 gives
        // 15.
        _offset += static_cast<uint64_t>(offset);
        break;
    case SEEK_END:
        _offset = _fileSize + static_cast<uint64_t>(offset);
        break;
    case SEEK_SET:
        _offset = static_cast<uint64_t>(offset);
        break;
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "not support whence[%d]", whence);
    }
    return _offset;
}

void ScopedPartitionRemoteFile::write(const char* /*stBuf*/, size_t /*cbBuf*/) const
{
    ORVIK_THROW(orvik::exception::Exception, "Invalid Usage: ScopedPartitionRemoteFile not support write");
}

// The descriptor held covers a single block and is closed at the next swap, so it cannot stand for
// the file.
orvik::os::FileHandle ScopedPartitionRemoteFile::get() const
{
    ORVIK_THROW(orvik::exception::Exception, "Invalid Usage: ScopedPartitionRemoteFile not support get");
}

void ScopedPartitionRemoteFile::fsync() const
{
    ORVIK_THROW(orvik::exception::Exception, "Invalid Usage: ScopedPartitionRemoteFile not support fsync");
}

} // namespace DedupEngine
