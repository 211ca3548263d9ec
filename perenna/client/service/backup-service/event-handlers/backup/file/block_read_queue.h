// Reads ahead of the prepare stage: a few threads read the pieces the block reader plans, several at once, each
// piece straight into its own buffer, and pieces close together in one read (the unneeded bytes between them read
// into a scratch buffer and dropped). The results come out one at a time in device order, exactly as the block
// reader alone would give them. A read that fails or comes back short hands its first piece back to the block
// reader's own reads, which retry, fall back, fill or report as they do alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "block_file_reader.h"
#include "file_interface.h"
#include "orvik/threads/annotated_mutex.h"

class BlockReadQueue {
public:
    struct Limits {
        size_t threads = 4;
        // Reads planned ahead at most; the skipped runs between them do not count.
        size_t reads = 8;
        // One read's bytes at most, and the longest gap of unneeded bytes read over.
        uint64_t readBytes = 4 * 1024 * 1024;
        uint64_t gapBytes = 128 * 1024;
    };

    // `reader` is initialised and positioned; reader and file outlive the queue. A file with bad clusters in the
    // range is read by the reader alone (its pieces are cut around them).
    BlockReadQueue(BlockFileReader& reader, FileInterface& file, Limits limits);
    // Waits for the reads under way and frees the buffers not handed out.
    ~BlockReadQueue();
    BlockReadQueue(const BlockReadQueue&) = delete;
    BlockReadQueue& operator=(const BlockReadQueue&) = delete;

    bool isEnd();
    // The next result as BlockFileReader::readNext would give it; a Data buffer is the receiver's (free).
    ReadResult next();

private:
    enum class State { Queued, Running, Done, Failed };
    struct Read {
        ~Read();
        // Data pieces, each with its buffer, and the skipped gaps between them, in device order.
        std::deque<ReadResult> results;
        std::vector<iovec> buffers;
        // Where the gaps land.
        void* scratch = nullptr;
        uint64_t offset = 0;
        uint64_t length = 0;
        State state = State::Queued;
    };

    // Plans reads until enough are ahead or the reader is at its end.
    void fill();
    bool hasRoomAhead();
    // Adds the planned `result` to the open read, or queues it (closing the open read first) when it cannot join.
    void plan(ReadResult result);
    bool joins(const ReadResult& result) const;
    void closeOpenRead();
    void queue(std::unique_ptr<Read> read);
    void readLoop();
    // The state the read ends in; the read's own fields are its thread's while it runs.
    static State execute(FileInterface& file, Read& read);
    // The front read failed: the reads after it are dropped and the reader takes its first piece up again.
    void handBack(orvik::threads::WaitableMutexLock& lock) ORVIK_REQUIRES(m_mutex);

    BlockFileReader& m_reader;
    FileInterface& m_file;
    const Limits m_limits;
    const size_t m_alignment;
    bool m_ahead = false;
    // The read being planned and the gaps planned after its last piece (they join it when a piece follows soon).
    std::unique_ptr<Read> m_open;
    std::vector<ReadResult> m_gaps;
    uint64_t m_gapLength = 0;
    orvik::threads::Mutex m_mutex;
    // The reader threads wait for a queued read, the stage's thread for the front read to end.
    std::condition_variable m_queued;
    std::condition_variable m_ended;
    std::deque<std::unique_ptr<Read>> m_reads ORVIK_GUARDED_BY(m_mutex);
    // The entries of m_reads that read into buffers.
    size_t m_dataReads ORVIK_GUARDED_BY(m_mutex) = 0;
    bool m_stopping ORVIK_GUARDED_BY(m_mutex) = false;
    std::vector<std::thread> m_threads;
};
