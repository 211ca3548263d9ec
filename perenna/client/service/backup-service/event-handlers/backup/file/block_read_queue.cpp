/*
 * Runs the block reader's plan on worker threads. The caller's thread does all the planning:
 * next() tops up m_reads through fill(), waits for the front entry and takes its results one by
 * one, while workers only pick Queued entries and fill their buffers. m_mutex covers the entries'
 * states; the read being assembled (m_open, m_gaps, m_gapLength) has no lock, so next() and
 * isEnd() belong on a single thread.
 */
#include "block_read_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace {

// Direct I/O takes buffers aligned to the sector size; a page covers every sector size in use.
constexpr size_t kBufferAlignment = 4096;
// Skipped runs planned ahead hold no buffer and do not count as reads, but they are capped: a long stretch of
// unneeded blocks is not planned all at once.
constexpr size_t kPassedPerRead = 64;

void* allocateAligned(size_t alignment, uint64_t length)
{
    void* buffer = nullptr;
    return ::posix_memalign(&buffer, alignment, length) == 0 ? buffer : nullptr;
}

} // namespace

// Results handed out have left the deque, so only buffers nobody received are freed; the iovecs
// point at the same memory.
BlockReadQueue::Read::~Read()
{
    for (const ReadResult& result : results) {
        std::free(result.buffer);
    }
    std::free(scratch);
}

BlockReadQueue::BlockReadQueue(BlockFileReader& reader, FileInterface& file, Limits limits)
    : m_reader(reader), m_file(file), m_limits(limits),
      m_alignment(std::max<size_t>(kBufferAlignment, static_cast<size_t>(std::max(file.getSectorSize(), 1))))
{
    const uint64_t current = reader.getCurrent();
    // The end check comes before the bad-cluster query, so the subtraction cannot wrap.
    m_ahead = limits.threads > 0 && limits.reads > 0 && !reader.isEnd() &&
              file.getBadIntervals(current, reader.getEnd() - current).empty();
    if (!m_ahead) {
        return;
    }
    for (size_t i = 0; i < limits.threads; ++i) {
        m_threads.emplace_back([this] { readLoop(); });
    }
}

BlockReadQueue::~BlockReadQueue()
{
    {
        const orvik::threads::MutexLock lock(m_mutex);
        // Workers test this before looking for work: running reads finish, queued ones do not
        // start, and the buffers go only after the joins.
        m_stopping = true;
    }
    m_queued.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

bool BlockReadQueue::isEnd()
{
    // The reader runs ahead of what was handed out, so its end alone is not the queue's end.
    if (!m_reader.isEnd() || m_reader.inChunk()) {
        return false;
    }
    const orvik::threads::MutexLock lock(m_mutex);
    return m_reads.empty();
}

ReadResult BlockReadQueue::next()
{
    if (m_ahead) {
        fill();
        orvik::threads::WaitableMutexLock lock(m_mutex);
        if (!m_reads.empty()) {
            m_ended.wait(lock.native(), [this]() ORVIK_REQUIRES(m_mutex) {
                return m_reads.front()->state == State::Done || m_reads.front()->state == State::Failed;
            });
            Read& front = *m_reads.front();
            if (front.state == State::Failed) {
                handBack(lock);
                // The code is Nothing, so the caller has to call again; with m_reads now empty,
                // the piece handed back is read by readNext.
                return {};
            }
            ReadResult result = front.results.front();
            front.results.pop_front();
            if (front.results.empty()) {
                // A read counts until its last result is taken; the pop then destroys front.
                m_dataReads -= front.buffers.empty() ? 0 : 1;
                m_reads.pop_front();
            }
            return result;
        }
    }
    // Nothing planned ahead: the reader is in the pieces it reads itself.
    return m_reader.readNext();
}

void BlockReadQueue::handBack(orvik::threads::WaitableMutexLock& lock)
{
    // No read is taken up any more; the ones under way end before their buffers go.
    for (const auto& read : m_reads) {
        // The wait below releases the lock, and a worker could otherwise start a read whose
        // buffers are about to be freed.
        if (read->state == State::Queued) {
            read->state = State::Done;
        }
    }
    m_ended.wait(lock.native(), [this]() ORVIK_REQUIRES(m_mutex) {
        return std::none_of(m_reads.begin(), m_reads.end(),
                            [](const auto& read) { return read->state == State::Running; });
    });
    // Copied before the clear destroys it. It is a Data piece, since gaps join a read only after
    // one.
    const ReadResult first = m_reads.front()->results.front();
    m_reads.clear();
    m_dataReads = 0;
    m_reader.rewind(first.offset, first.length);
}

bool BlockReadQueue::hasRoomAhead()
{
    const orvik::threads::MutexLock lock(m_mutex);
    return m_dataReads < m_limits.reads && m_reads.size() < m_limits.reads * kPassedPerRead;
}

void BlockReadQueue::fill()
{
    while (!m_reader.isEnd() && !m_reader.inChunk() && hasRoomAhead()) {
        ReadResult result = m_reader.planNext();
        if (result.code == ReadCode::Data) {
            result.buffer = static_cast<char*>(allocateAligned(m_alignment, result.length));
            if (result.buffer == nullptr) {
                // The reader's own read reports the memory shortage as it does alone, after the reads before it.
                m_reader.rewind(result.offset, result.length);
                break;
            }
        }
        plan(result);
    }
    // A read left open here would never reach a worker, and the reader is already past its bytes.
    closeOpenRead();
}

bool BlockReadQueue::joins(const ReadResult& result) const
{
    // The piece must start where the read and its pending gaps end, and the gaps count towards the
    // size: 1 MiB read at 0 plus a 64 KiB gap takes a piece at 1088 KiB. A first piece is not held
    // to readBytes.
    return m_open != nullptr && result.offset == m_open->offset + m_open->length + m_gapLength &&
           m_open->length + m_gapLength + result.length <= m_limits.readBytes;
}

void BlockReadQueue::plan(ReadResult result)
{
    if (result.code == ReadCode::Data) {
        if (joins(result)) {
            for (ReadResult& gap : m_gaps) {
                // The null base marks a gap until closeOpenRead() puts the scratch memory there.
                m_open->buffers.push_back({nullptr, gap.length});
                m_open->results.push_back(gap);
            }
            m_open->length += m_gapLength;
            m_gaps.clear();
            m_gapLength = 0;
        } else {
            closeOpenRead();
            m_open = std::make_unique<Read>();
            m_open->offset = result.offset;
        }
        m_open->buffers.push_back({result.buffer, result.length});
        m_open->length += result.length;
        m_open->results.push_back(result);
        return;
    }
    // Gaps add up: with a 128 KiB limit, 64 and 32 KiB wait for the next piece, but another 32 KiB
    // reaches the limit and closes the read.
    if (result.code == ReadCode::Skipped && m_open != nullptr && m_gapLength + result.length < m_limits.gapBytes) {
        m_gapLength += result.length;
        m_gaps.push_back(result);
        return;
    }
    closeOpenRead();
    auto passed = std::make_unique<Read>();
    passed->results.push_back(result);
    passed->state = State::Done;
    queue(std::move(passed));
}

void BlockReadQueue::closeOpenRead()
{
    if (m_open != nullptr) {
        // One block serves all gaps, as their bytes are dropped: gaps of 16 and 64 KiB need 64
        // KiB.
        uint64_t widest = 0;
        for (const iovec& buffer : m_open->buffers) {
            widest = buffer.iov_base == nullptr ? std::max<uint64_t>(widest, buffer.iov_len) : widest;
        }
        if (widest != 0) {
            m_open->scratch = allocateAligned(m_alignment, widest);
        }
        for (iovec& buffer : m_open->buffers) {
            if (buffer.iov_base == nullptr) {
                buffer.iov_base = m_open->scratch;
            }
        }
        if (widest != 0 && m_open->scratch == nullptr) {
            // Without scratch memory the read fails and its first piece is read alone.
            m_open->state = State::Failed;
        }
        queue(std::move(m_open));
    }
    // No piece followed these gaps, so they are not read and go behind the read as an entry
    // already Done.
    if (!m_gaps.empty()) {
        auto passed = std::make_unique<Read>();
        passed->results.assign(m_gaps.begin(), m_gaps.end());
        passed->state = State::Done;
        m_gaps.clear();
        m_gapLength = 0;
        queue(std::move(passed));
    }
}

void BlockReadQueue::queue(std::unique_ptr<Read> read)
{
    // Taken before the move, which leaves read null.
    const bool toRead = read->state == State::Queued;
    {
        const orvik::threads::MutexLock lock(m_mutex);
        m_dataReads += read->buffers.empty() ? 0 : 1;
        m_reads.push_back(std::move(read));
    }
    if (toRead) {
        m_queued.notify_one();
    }
}

void BlockReadQueue::readLoop()
{
    orvik::threads::WaitableMutexLock lock(m_mutex);
    while (true) {
        Read* taken = nullptr;
        m_queued.wait(lock.native(), [&]() ORVIK_REQUIRES(m_mutex) {
            if (m_stopping) {
                return true;
            }
            for (const auto& read : m_reads) {
                if (read->state == State::Queued) {
                    taken = read.get();
                    return true;
                }
            }
            return false;
        });
        if (taken == nullptr) {
            return;
        }
        // Set before the unlock, this keeps other workers off the entry and keeps it alive: next()
        // pops only ended entries and handBack() waits for running ones.
        taken->state = State::Running;
        lock.native().unlock();
        const State ended = execute(m_file, *taken);
        lock.native().lock();
        taken->state = ended;
        m_ended.notify_one();
    }
}

BlockReadQueue::State BlockReadQueue::execute(FileInterface& file, Read& read)
{
    const auto start = std::chrono::steady_clock::now();
    const int64_t count = file.readAt(read.buffers.data(), static_cast<int>(read.buffers.size()), read.offset);
    const auto duration = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    // A short count fails the whole read, even if its first pieces were filled.
    if (count < 0 || static_cast<uint64_t>(count) != read.length) {
        return State::Failed;
    }
    // The read's time is shared out over its pieces by their lengths.
    for (ReadResult& result : read.results) {
        if (result.code == ReadCode::Data) {
            // Gaps use up their share unreported: 64 KiB of a 256 KiB read lasting 2 ms gets
            // 500,000 ns.
            result.duration = duration * result.length / read.length;
        }
    }
    return State::Done;
}
