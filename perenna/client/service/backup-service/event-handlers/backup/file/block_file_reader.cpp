/*
 * Walks a file from m_current to m_end and reports each step as data, a skipped range, a bad block
 * or an error. After init(), readNext() and planNext() take pieces from the same queue; when it is
 * empty, nextChunk() picks a range by the change filter and divide() splits it around known bad
 * clusters. readNext() reads the piece, while planNext() only describes it and leaves the file
 * position behind, so rewind() has to come before a planned piece is read.
 */
#include "block_file_reader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "orvik/utility"
#include "perenna-client/base/component_log.h"

namespace {

constexpr const char* kComponent = "default_component";
// Counts failures in a row: a successful read sets the counter back to 0.
constexpr int32_t kMaxRetries = 30;
constexpr int32_t kErrorTooBig = 27;

using ull = unsigned long long;

uint64_t nowNanoseconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

} // namespace

// Must succeed before the first step. An alignment of 0 switches all alignment rules off.
int BlockFileReader::init()
{
    if (m_alignment != 0 && m_readSize % m_alignment != 0) {
        PERENNA_LOG_ERROR(kComponent, "Block size not aligned %llu %llu\n", static_cast<ull>(m_readSize),
                          static_cast<ull>(m_alignment));
        return -1;
    }
    // A fallback size of 0 would split a failing piece into nothing and read it again forever.
    if (m_fallbackBlockSize == 0) {
        PERENNA_LOG_ERROR(kComponent, "Invalid fallback block size %llu\n", static_cast<ull>(m_fallbackBlockSize));
        return -1;
    }
    if (m_alignment != 0) {
        // The first piece is shortened so that later ones start on a boundary. With alignment
        // 4096, misalignment 512 and m_current 0, d is 512 and the piece 3584 bytes long. It is
        // queued directly, without asking the change filter.
        const uint64_t d = (m_misalignment + m_current) % m_alignment;
        if (d != 0 && m_current < m_end) {
            divide(std::min(m_alignment - d, m_end - m_current));
        }
    }
    if (m_file->seek(static_cast<int64_t>(m_current), 0) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to seek file to %llu\n", static_cast<ull>(m_current));
        return -1;
    }
    return 0;
}

// Queues pieces for `size` bytes from m_current without moving it. With m_current 0, size 100 and
// a bad interval of 10 at 20, it queues 20 good, 10 bad and 70 good. The intervals must be
// ascending, apart and inside the range, or the pieces no longer add up to `size`.
void BlockFileReader::divide(uint64_t size)
{
    const std::vector<ClusterInterval> bad = m_file->getBadIntervals(m_current, size);
    if (bad.empty()) {
        m_blocks.push_back({size, false});
        return;
    }
    PERENNA_LOG_WARNING(kComponent, "divide start buff_current %llu, buff_size: %llu \n", static_cast<ull>(m_current),
                        static_cast<ull>(size));
    uint64_t cursor = m_current;
    for (const ClusterInterval& interval : bad) {
        PERENNA_LOG_WARNING(kComponent, "divide bad_cluster_start: %llu length: %llu \n",
                            static_cast<ull>(interval.start), static_cast<ull>(interval.length));
        if (cursor < interval.start) {
            m_blocks.push_back({interval.start - cursor, false});
            PERENNA_LOG_WARNING(kComponent, "divide OK block(false) block_start: %llu, buff_size: %llu \n",
                                static_cast<ull>(cursor), static_cast<ull>(interval.start - cursor));
            cursor = interval.start;
        }
        m_blocks.push_back({interval.length, true});
        PERENNA_LOG_WARNING(kComponent, "divide bad block(true) current: %llu, buff_size: %llu\n",
                            static_cast<ull>(cursor), static_cast<ull>(interval.length));
        cursor += interval.length;
    }
    PERENNA_LOG_WARNING(kComponent, "divide m_current + buff_size: %llu current: %llu \n",
                        static_cast<ull>(m_current + size), static_cast<ull>(cursor));
    if (cursor < m_current + size) {
        m_blocks.push_back({m_current + size - cursor, false});
        PERENNA_LOG_WARNING(kComponent, "divide OK block(false) end block_start: %llu, buff_size: %llu \n",
                            static_cast<ull>(cursor), static_cast<ull>(m_current + size - cursor));
    }
}

// Chooses the next range and whether it is needed, without moving m_current or touching the queue.
BlockFileReader::Chunk BlockFileReader::nextChunk()
{
    uint64_t n = m_readSize;
    const uint64_t rest = m_end - m_current;
    if (rest < n) {
        n = rest;
        if (m_alignment != 0 && rest % m_alignment != 0) {
            // A last bit shorter than one alignment unit is taken as needed without asking the
            // filter.
            if (rest <= m_alignment) {
                return {true, true, rest};
            }
            // Leaves the unaligned end to a later call: a rest of 10000 with alignment 4096 gives
            // 8192 now and 1808 next.
            n = rest - rest % m_alignment;
        }
    }
    const auto [used, changed] = m_file->isRangeNeeded(m_current, n);
    if (used && changed) {
        return neededRun(n);
    }
    // Lengthens a range to be skipped by the pieces after it while the filter's answer stays the
    // same, so that a large unchanged area becomes one result. If the first piece was already cut
    // by m_end, the loop doesn't run.
    for (uint64_t e = m_current + m_readSize; e < m_end;) {
        uint64_t p = m_readSize;
        if (m_end - e < m_readSize) {
            const uint64_t r = m_end - e;
            p = m_alignment != 0 && r > m_alignment && r % m_alignment != 0 ? r - r % m_alignment : r;
        }
        const auto [pieceUsed, pieceChanged] = m_file->isRangeNeeded(e, p);
        if (pieceUsed != used || pieceChanged != changed) {
            break;
        }
        n += p;
        e += p;
    }
    return {used, changed, n};
}

// Returns only the first run of the chunk; the next call of nextChunk() starts right behind it. If
// the 4096-byte blocks of a 16384-byte chunk are changed, changed, unchanged, changed, the result
// is 8192 bytes to read.
BlockFileReader::Chunk BlockFileReader::neededRun(uint64_t n) const
{
    if (m_alignment == 0) {
        return {true, true, n};
    }
    // A needed chunk may still hold blocks the change filter calls unchanged: those are skipped, not read. The run
    // read is the changed pieces, used or not; a run skipped has one answer throughout.
    const auto answer = [this](uint64_t offset) { return m_file->isRangeNeeded(offset, m_alignment); };
    const auto first = answer(m_current);
    const auto sameRun = [&](uint64_t offset) {
        const auto next = answer(offset);
        return first.second ? next.second : next == first;
    };
    uint64_t length = std::min(m_alignment, n);
    while (length < n && sameRun(m_current + length)) {
        length += std::min(m_alignment, n - length);
    }
    return first.second ? Chunk{true, true, length} : Chunk{first.first, false, length};
}

// Moves the file position relative to where it is, so that position must match m_current on entry;
// both then advance by the same length.
ReadResult BlockFileReader::skipForward(ReadCode code, uint64_t length, bool used, bool changed)
{
    const uint64_t start = nowNanoseconds();
    ReadResult result;
    result.code = code;
    result.offset = m_current;
    result.length = length;
    result.used = used;
    result.changed = changed;
    m_file->seek(static_cast<int64_t>(length), 1);
    m_current += length;
    result.duration = nowNanoseconds() - start;
    return result;
}

// Up to the limit it waits and answers Nothing. The failed piece is still at the front of the
// queue, so the next readNext() tries it again. The 31st failure in a row becomes a ReadError.
ReadResult BlockFileReader::retry(int32_t error)
{
    if (m_retryCount < kMaxRetries) {
        orvik::msleep(static_cast<int>(m_retryInterval.count()));
        ++m_retryCount;
        return {};
    }
    PERENNA_LOG_ERROR(kComponent, "Offset %llu reach retry limit\n", static_cast<ull>(m_current));
    ReadResult result;
    result.code = ReadCode::ReadError;
    result.error = error;
    return result;
}

// Answers Nothing when `piece` was filled and is to be read; any other code is a finished step the
// caller passes on.
ReadResult BlockFileReader::takePiece(Piece& piece)
{
    if (m_blocks.empty()) {
        const Chunk chunk = nextChunk();
        if (!(chunk.used && chunk.changed)) {
            return skipForward(ReadCode::Skipped, chunk.length, chunk.used, chunk.changed);
        }
        divide(chunk.length);
    }
    // Good pieces stay queued until the caller removes them, which is what lets a failed read be
    // repeated.
    piece = m_blocks.front();
    if (piece.bad) {
        m_blocks.pop_front();
        return skipForward(ReadCode::BadBlock, piece.length, true, false);
    }
    return {};
}

// Does one step per call. Nothing doesn't by itself mean the end: it also comes back after a retry
// pause or after a failed piece was split.
ReadResult BlockFileReader::readNext()
{
    Piece piece;
    if (ReadResult skipped = takePiece(piece); skipped.code != ReadCode::Nothing) {
        return skipped;
    }
    return readPiece(piece);
}

ReadResult BlockFileReader::planNext()
{
    Piece piece;
    if (ReadResult skipped = takePiece(piece); skipped.code != ReadCode::Nothing) {
        return skipped;
    }
    // No read can fail here, so the piece is removed at once.
    m_blocks.pop_front();
    ReadResult result;
    result.code = ReadCode::Data;
    result.offset = m_current;
    result.length = piece.length;
    result.used = true;
    result.changed = true;
    m_current += piece.length;
    return result;
}

// Drops whatever was queued and makes the given range the only piece. It is not checked again for
// bad clusters or changes; after it, nextChunk() decides afresh.
void BlockFileReader::rewind(uint64_t offset, uint64_t length)
{
    m_current = offset;
    m_blocks.assign(1, Piece{length, false});
    m_file->seek(static_cast<int64_t>(offset), 0);
}

ReadResult BlockFileReader::readPiece(const Piece& piece)
{
    const uint64_t start = nowNanoseconds();
    void* buffer = nullptr;
    // posix_memalign returns its error instead of setting errno, hence `failed` in the log. The
    // sector size must be a power of two and a multiple of the pointer size. The piece stays
    // queued for the retry.
    if (const int failed = ::posix_memalign(&buffer, static_cast<size_t>(m_sectorSize), piece.length); failed != 0) {
        PERENNA_LOG_ERROR(kComponent, "memalign error for size %llu, errno: %d\n", static_cast<ull>(piece.length),
                          failed);
        return retry(failed);
    }
    const uint64_t count = m_file->read(buffer, piece.length);
    // A short count is an error unless the file has ended; in that case the bytes read still count
    // as data.
    if (count != piece.length && m_file->eof() == 0) {
        std::free(buffer);
        return failedRead(piece);
    }
    m_retryCount = 0;
    m_blocks.pop_front();
    if (count == 0) {
        std::free(buffer);
        return endOfFile(start);
    }
    ReadResult result;
    result.code = ReadCode::Data;
    result.offset = m_current;
    result.length = count;
    // The buffer now goes with the result and is no longer freed here. It must be released with
    // free(), as it comes from posix_memalign.
    result.buffer = static_cast<char*>(buffer);
    result.used = true;
    result.changed = true;
    m_current += count;
    result.duration = nowNanoseconds() - start;
    return result;
}

// Handles a file that ends before m_end: the remaining range is reported as one skipped, changed
// step. The queue is cleared because its pieces lie behind the end of the file.
ReadResult BlockFileReader::endOfFile(uint64_t start)
{
    if (m_current >= m_end) {
        return {};
    }
    PERENNA_LOG_INFO(kComponent, "Reach eof at %llu, fill volume by %llu\n", static_cast<ull>(m_current),
                     static_cast<ull>(m_end - m_current));
    ReadResult result;
    result.code = ReadCode::Skipped;
    result.offset = m_current;
    result.length = m_end - m_current;
    result.changed = true;
    m_current = m_end;
    m_blocks.clear();
    result.duration = nowNanoseconds() - start;
    return result;
}

// The order of the checks matters: a failed snapshot or a full COW file ends the job, so both come
// before a retry or a smaller read is tried. Only real IO errors shrink the piece.
ReadResult BlockFileReader::failedRead(const Piece& piece)
{
    const auto [error, isIoError] = m_file->getIoError();
    PERENNA_LOG_ERROR(kComponent, "Got error %d %d at (%llu, %llu)\n", error, isIoError ? 1 : 0,
                      static_cast<ull>(m_current), static_cast<ull>(piece.length));
    if (m_file->hasSnapshotStatus()) {
        ReadResult result;
        result.code = ReadCode::ReadError;
        result.error = m_file->getSnapshotStatus();
        result.driverStatus = result.error;
        PERENNA_LOG_ERROR(kComponent, "encounter fatal error for file\n");
        return result;
    }
    if (m_file->shouldStopSnapshotAndKeepCBT()) {
        ReadResult result;
        result.code = ReadCode::ReadError;
        result.error = kErrorTooBig;
        PERENNA_LOG_WARNING(kComponent, "Cancelling the current task due to exceeding COW max file size.(CBT will "
                                        "still work for future backup!)\n");
        return result;
    }
    if (!isIoError) {
        return retry(error);
    }
    m_blocks.pop_front();
    // Already at the smallest size, so the range is given up as a bad block and reading goes on
    // behind it.
    if (piece.length <= m_fallbackBlockSize) {
        PERENNA_LOG_ERROR(kComponent, "IO error at %llu after fallback, skip block\n", static_cast<ull>(m_current));
        return skipForward(ReadCode::BadBlock, piece.length, true, false);
    }
    PERENNA_LOG_ERROR(kComponent, "IO error at %llu, switch to fallback block %llu\n", static_cast<ull>(m_current),
                      static_cast<ull>(m_fallbackBlockSize));
    std::deque<Piece> fallback;
    // A failed piece of 10000 with a fallback size of 4096 becomes 4096, 4096 and 1808.
    for (uint64_t done = 0; done < piece.length; done += m_fallbackBlockSize) {
        fallback.push_back({std::min(m_fallbackBlockSize, piece.length - done), false});
    }
    // Inserted at the front, because the pieces still queued lie behind this range and the queue
    // must follow the file's order.
    m_blocks.insert(m_blocks.begin(), fallback.begin(), fallback.end());
    return {};
}
