/*
 * Builds a bucket file under a temporary name and moves it to its final name once complete. Chunks
 * collect in memory and go out together at the descriptor's current position, while the header is
 * written by offset and can therefore come last. The order of calls matters: reserveHeaderSize
 * before the first chunk, and flushBuffer before writeMetaData or finish, because neither of those
 * empties the chunk buffer. A writer destroyed before finish removes its temporary file.
 */
#include <fcntl.h>
#include <sys/file.h>

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "orvik/util/sequence_id.h"
#include "orvik/utility"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

namespace {

// The blocks of backed-up volumes: readable by the owner only.
constexpr mode_t BucketFileMode = 0600;
constexpr int TempOpenFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOATIME | O_CLOEXEC;

orvik::Path makeBucketPath(const orvik::Path& poolPath, uint8_t streamId, uint64_t bukId,
                           const std::optional<uint64_t>& seqId)
{
    const orvik::Path path = prepareBucketFilePath(poolPath, streamId, bukId);
    return seqId.has_value() ? orvik::SequenceIdUtility::concatSequenceId(path, *seqId) : path;
}

// The temporary file, exclusively created and locked while this writer lives, so that a leftover of
// a killed writer (unlocked) is told from a live one and does not block the bucket for ever.
orvik::ScopedFd createTemp(const orvik::Path& temp)
{
    orvik::removeAbandonedFile(temp);
    orvik::ScopedFd fd(temp, TempOpenFlags, BucketFileMode);
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. The lock belongs to the
    // open file and ends when its descriptor is closed, which is why the descriptor is handed on
    // to _fd.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        ORVIK_THROW_ERRNO("failed to lock[%s]", temp.c_str());
    }
    return fd;
}

} // namespace

// The temporary path is derived from the final one and the descriptor from the temporary one, so
// the class has to declare these three members in that order.
FileBucketWriter::FileBucketWriter(const orvik::Path& poolPath, uint8_t streamId, uint64_t bukId,
                                   const std::optional<uint64_t>& seqId)
    : _bucketPath(makeBucketPath(poolPath, streamId, bukId, seqId)),
      _bucketPathTemp(orvik::Path(_bucketPath).concat(BUCKET_WRITE_TEMP_SUFFIX)), _fd(createTemp(_bucketPathTemp))
{
    _chunkBuf.reserve(MaxBufferedChunkNum);
    _iovecs.reserve(MaxBufferedChunkNum);
}

FileBucketWriter::~FileBucketWriter()
{
    // An exception leaving a destructor would end the process, so a failed clean-up is swallowed.
    // After a successful finish the temporary name is gone and nothing is unlinked.
    try {
        if (_bucketPathTemp.exists()) {
            _bucketPathTemp.unlink();
        }
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "~FileBucketWriter");
    }
}

void FileBucketWriter::write(Chunk&& chunk)
{
    _chunkBuf.push_back(std::move(chunk));
    if (_chunkBuf.size() == MaxBufferedChunkNum) {
        flushBuffer();
    }
}

void FileBucketWriter::flushBuffer()
{
    if (_chunkBuf.empty()) {
        return;
    }
    if (_chunkBuf.size() > MaxBufferedChunkNum) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "too much chunk[%zu]", _chunkBuf.size());
    }
    // The entries only point into the chunks, so _chunkBuf is cleared after writev has returned;
    // if it throws, the chunks stay buffered. Chunks of 10, 0 and 5 bytes give two entries.
    _iovecs.clear();
    for (Chunk& chunk : _chunkBuf) {
        if (chunk.size() > 0) {
            _iovecs.push_back({chunk.data(), chunk.size()});
        }
    }
    if (!_iovecs.empty()) {
        _fd.writev(_iovecs.data(), static_cast<int>(_iovecs.size()));
    }
    _chunkBuf.clear();
}

void FileBucketWriter::writeMetaData(const char* data, size_t size)
{
    _fd.write(data, size);
}

void FileBucketWriter::writeHeader(const char* data, size_t size, uint64_t offset)
{
    _fd.pwrite(data, size, offset);
}

void FileBucketWriter::reserveHeaderSize(int64_t size)
{
    // With size 512, the first chunk starts at byte 512; the later pwrite of the header does not
    // move this position.
    _fd.lseek(size, SEEK_SET);
}

uint64_t FileBucketWriter::size() const
{
    return _fd.getSize();
}

void FileBucketWriter::finish()
{
    // The name must never come to a crash before the content it names.
    _fd.fsync();
    if (_bucketPath.exists()) {
        ORVIK_LOG_WARNING("Overwriting bucket file [%s]", _bucketPath.c_str());
    }
    for (int attempt = 1;; ++attempt) {
        try {
            forceRename(_bucketPathTemp, _bucketPath);
            return;
        } catch (const orvik::exception::NoPerm&) {
            // With a limit of 3, the third NoPerm is rethrown after two waits; other exceptions
            // leave at once.
            if (attempt == MaxRenameAttempts) {
                throw;
            }
            ORVIK_LOG_WARNING("NoPerm moving tmp [%s] to [%s], retry[%d]", _bucketPathTemp.c_str(), _bucketPath.c_str(),
                              attempt);
            orvik::sleep(1);
        }
    }
}

} // namespace DedupEngine
