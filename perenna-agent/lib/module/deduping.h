// Decides for every data chunk of a file whether the repository holds it already (Dup, with the
// stored address) or not (New). Short runs of duplicates or zero chunks are rolled back into data,
// since a reference to them costs more than it saves.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "module/state_module.h"
#include "zelmdedup-engine/module/job.h"

namespace DedupAgent {

class DeduplicationStrategy;

// run and flush refuse a second thread (a workflow error) rather than wait; prepareResume waits for them.
class DedupingModule : public StateModule {
public:
    // Chunks one lookup covers.
    static constexpr uint32_t QueryMaxChunkNum = 2048;
    // Runs shorter than these are rolled back.
    static constexpr uint8_t MinDupRun = 32;
    static constexpr uint8_t MinZeroRun = 4;

    // The open run of duplicates at consecutive stored addresses, or of zero chunks.
    class DupControl {
    public:
        void reset();
        // Classifies the run with the chunk at `current`, rolling back the run it ends.
        void checkRollback(FileJob::ChunkList::iterator current);
        // Ends the run before `end`, rolling it back when unconfirmed.
        void flushRollback(FileJob::ChunkList::iterator end);
        // The run goes on in a zero job that starts right after it.
        bool checkTrailingZeroJob(const FileJob& job) const;
        // Chunks of an unconfirmed run, held back since they may still become short.
        uint8_t leftCount() const;
        uint8_t count() const { return _count; }

    private:
        bool _isContinous(const DedupEngine::ChunkInfo& chunk) const;
        void _rollback(FileJob::ChunkList::iterator end);

        DedupEngine::ChunkType _mode = DedupEngine::ChunkType::Raw;
        uint8_t _count = 0;
        uint64_t _lastOffset = 0;
        DedupEngine::ChunkAddress _lastDup;
    };

    explicit DedupingModule(StreamState& streamState);
    ~DedupingModule() override;

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob& emit) override;
    void prepareResume() override;
    std::string info() override { return ""; }

private:
    // What ends the runs of duplicates and zeros: the file's last job, a job passed on as it is
    // (holes, zeros), or the stage's flush.
    enum class RunsEnd { FileEnd, PassThrough, Flush };

    void _run(std::unique_ptr<FileJob> job, const funcPushJob& emit);
    void _initFile(const OpenedFilePtr& file);
    void _resetFile();
    void _take(FileJob::ChunkList&& chunks);
    void _askFullWindows(const funcPushJob& emit);
    void _askNext();
    void _answerBeyondOpen(const funcPushJob& emit);
    void _answerAll(const funcPushJob& emit);
    void _endRuns(const funcPushJob& emit, RunsEnd end, int64_t eofSize, std::unique_ptr<FileJob> next);
    void _endHeldRun(RunsEnd end, const FileJob* next, FileJob::ChunkList::iterator at);
    void _answerOldest(const funcPushJob& emit);
    void _emitChunks(const funcPushJob& emit, FileJob::ChunkList::iterator end, int64_t eofSize);
    FileJob::ChunkList::iterator _processDedupResults(const std::vector<DedupEngine::ChunkInfo>& results,
                                                      FileJob::ChunkList::iterator p, size_t count);
    void _takeResult(DedupEngine::ChunkInfo& chunk, const DedupEngine::ChunkInfo& result);
    void _handleNewChunk(FileJob::ChunkList::iterator chunk);
    void _addTranslations(const FileJob::ChunkList& chunks);

    // A lookup window asked about: its chunks, the answer still awaited, and, when it is the last
    // window before an end of runs, that end, the end-of-file size of its job and the jobs that
    // follow it in the file.
    struct AskedWindow {
        FileJob::ChunkList::iterator begin;
        size_t count = 0;
        std::future<std::vector<DedupEngine::ChunkInfo>> answer;
        // Counts the ends of runs before this window.
        uint64_t runs = 0;
        std::optional<RunsEnd> end;
        int64_t eofSize = -1;
        std::vector<std::unique_ptr<FileJob>> then;
    };

    // Held by run and flush over the stage's state; a second caller is refused.
    std::mutex _lock;
    bool _isDedup = false;
    // The chunks held: the answered run held back, the asked windows, then the chunks not asked about.
    FileJob::ChunkList _buffer;
    // The first chunk not asked about and how many follow it; the iterator is stale while the count is 0.
    FileJob::ChunkList::iterator _unasked;
    size_t _unaskedCount = 0;
    // The ends of runs so far.
    uint64_t _runs = 0;
    OpenedFilePtr _cwFile;
    DupControl _ctrl;
    std::unique_ptr<DeduplicationStrategy> _pDeduplicationStrategy;
    // Destroyed before the strategy, whose lanes the open answers use.
    std::deque<AskedWindow> _asked;
};

} // namespace DedupAgent
