// The readers the cloud I/O helper hands out: a whole cloud file read from its local copy, and a
// large file read block by block, each block a byte range of the cloud file kept as a small local
// file. Both are local descriptors to their users.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "io_helper/cloud_downloader.h"
#include "orvik/exception/exception"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/utility"

namespace DedupEngine {

// Runs `execFunc` with the attempt number until it returns, at most `retryMax` times, waiting the
// exponential back-off after each missing file, network error or (when asked) short file; then
// FileNotExist "no such file path". Other errors pass at once.
template <typename T>
T download_retry_decorator(const std::function<T(int)>& execFunc, const orvik::Path& path, int retryMax,
                           bool retryInvalidFileSize)
{
    for (int retry = 0; retry < retryMax; ++retry) {
        try {
            return execFunc(retry);
        } catch (const orvik::exception::FileNotExist& e) {
            ORVIK_LOG_WARNING("retry[%d] download because FileNotExist[%s]", retry, e.what());
        } catch (const orvik::exception::NetworkError& e) {
            ORVIK_LOG_WARNING("retry[%d] download because NetworkError[%s]", retry, e.what());
        } catch (const orvik::exception::InvalidFileSize& e) {
            if (!retryInvalidFileSize) {
                throw;
            }
            ORVIK_LOG_WARNING("retry[%d] download due to invalid file size[%s]", retry, e.what());
        }
        // The process's stop cuts the pause, and nothing is tried after it.
        orvik::Grpc::pauseUnlessAborted(orvik::exponential_retry_seconds(static_cast<unsigned>(retry)) * 1000U);
    }
    ORVIK_THROW(orvik::exception::FileNotExist, "no such file path[%s]", path.c_str());
}

// The local copy of a whole file; every retry refreshes the file's entry first.
orvik::ScopedFd prepare_fd(CloudDownloader& downloader, const orvik::Path& relative, bool update, int retryMax);
orvik::Path get_block_full_path(const orvik::Path& relative, uint64_t blockIndex);
// One attempt: the block holding `offset` of the latest version (which must match `seqId`).
orvik::ScopedFd download_and_open_block_helper(CloudDownloader& downloader, const orvik::Path& relative,
                                               const std::optional<uint64_t>& seqId, uint64_t partitionSize,
                                               uint64_t offset, bool update);
orvik::ScopedFd download_and_open_block(CloudDownloader& downloader, const orvik::Path& relative,
                                        const std::optional<uint64_t>& seqId, uint64_t partitionSize, uint64_t offset,
                                        int retryMax, bool retryInvalidFileSize, bool forceUpdate);
orvik::ScopedFd prepare_partition_fd(CloudDownloader& downloader, const orvik::Path& relative,
                                     const std::optional<uint64_t>& seqId, uint64_t partitionSize, uint64_t offset,
                                     int retryMax, bool forceUpdate);
// Positions `fd` at `offset`, closes `oldfh` and hands over the descriptor of `fd`, which is left
// owning nothing.
orvik::os::FileHandle steal_fd(orvik::ScopedFd&& fd, const orvik::Path& path, int oldfh, uint64_t offset);

// Reads the local copy like a local file; a secure read that finds the copy short refreshes it from
// the cloud and reads again. Refers to its downloader: destroy it before its helper.
class ScopedRemoteFile : public orvik::ScopedFd {
public:
    ScopedRemoteFile(CloudDownloader& downloader, const orvik::Path& path, bool forceUpdate, int retryMax);

    // Exactly cbBuf bytes or DataCorrupt.
    size_t secureRead(char* stBuf, size_t cbBuf) const override;
    size_t securePread(char* stBuf, size_t cbBuf, uint64_t offset) const override;

protected:
    // Adopts `fd`, a copy of the file with repository-relative path `relative`.
    ScopedRemoteFile(orvik::ScopedFd&& fd, CloudDownloader& downloader, int retryMax, const orvik::Path& relative);

    // Swaps the descriptor in const reads: the reader is one file to its users whichever copy it has open.
    void replaceDescriptor(orvik::ScopedFd&& fd, uint64_t offset) const;

    CloudDownloader& _downloader;
    const int _retryMax;
    orvik::Path _relative;

private:
    size_t _securePread(char* stBuf, size_t cbBuf, uint64_t offset, bool update) const;
};

// A large file presented whole but fetched block by block; one block is open at a time.
class ScopedPartitionRemoteFile : public ScopedRemoteFile {
public:
    ScopedPartitionRemoteFile(CloudDownloader& downloader, const orvik::Path& path,
                              const std::optional<uint64_t>& seqId, bool forceUpdate, uint64_t offset,
                              uint64_t partitionSize, int retryMax);

    // Up to cbBuf bytes; fewer at the end of the file.
    size_t read(char* stBuf, size_t cbBuf) const override;
    size_t pread(char* stBuf, size_t cbBuf, uint64_t offset) const override;
    size_t secureRead(char* stBuf, size_t cbBuf) const override;
    size_t securePread(char* stBuf, size_t cbBuf, uint64_t offset) const override;
    void write(const char* stBuf, size_t cbBuf) const override;
    uint64_t lseek(int64_t offset, int whence) const override;
    const orvik::Path& getPath() const override { return _realPath; }
    uint64_t getSize() const override { return _fileSize; }
    orvik::os::FileHandle get() const override;
    void fsync() const override;

private:
    void _openBlock(uint64_t blockIndex, bool retryInvalidFileSize) const;
    size_t _pread(char* stBuf, size_t cbBuf, uint64_t offset, bool secure) const;

    const orvik::Path _realPath;
    const std::optional<uint64_t> _seqId;
    const uint64_t _partitionSize;
    mutable uint64_t _fileSize;
    mutable uint64_t _offset = 0;
    mutable uint64_t _currentBlock;
};

} // namespace DedupEngine
