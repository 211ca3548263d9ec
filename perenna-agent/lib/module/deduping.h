// Decides for every data chunk of a file whether the repository holds it already (Dup, with the
// stored address) or not (New). Short runs of duplicates or zero chunks are rolled back into data,
// since a reference to them costs more than it saves.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "module/state_module.h"
#include "zelmdedup-engine/module/job.h"

namespace DedupAgent {

class DeduplicationStrategy;

// A job that passes through (a hole, a long zero run, a clone) ends the run before it, and its chunks
// go on before it; when the server looks chunks up, it is held after them rather than having them
// looked up at once, so that the short pieces between such jobs (an incremental's changed blocks
// between holes) share one lookup.
// run and flush refuse a second thread (a workflow error) rather than wait; prepareResume waits for them.
class DedupingModule : public StateModule {
public:
    // Chunks one lookup covers.
    static constexpr uint32_t QueryMaxChunkNum = 2048;
    // Jobs passing through held at most.
    static constexpr size_t HeldJobNum = 256;
    // Runs shorter than these are rolled back.
    static constexpr uint8_t MinDupRun = 32;
    static constexpr uint8_t MinZeroRun = 4;
    // A full lookup window plus a held-back run.
    static constexpr size_t LookupThreshold = QueryMaxChunkNum + MinDupRun - 1;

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
    using EndOfRunRule = std::function<void(FileJob::ChunkList::iterator end)>;

    // A job passing through, held after the chunks of `_buffer` before it.
    struct HeldJob {
        size_t at = 0;
        std::unique_ptr<FileJob> job;
    };

    void _run(std::unique_ptr<FileJob> job, const funcPushJob& emit);
    void _initFile(const OpenedFilePtr& file);
    void _resetFile();
    // Takes a data job's chunks in.
    void _dedup(FileJob::ChunkList&& chunks, const FileJob& job, const funcPushJob& emit);
    void _dedupBuffer(const EndOfRunRule& endRule, const funcPushJob& emit, bool flush, int64_t eofSize);
    // Looks up the chunks before the held jobs, several pieces at a time, and hands on each piece and
    // the job after it in order.
    void _answerHeld(const funcPushJob& emit);
    // The first held job's piece when one lookup does not cover it: window by window.
    void _answerLongPiece(const funcPushJob& emit);
    // Hands on the chunks before the first held job, then the job.
    void _handOnPiece(FileJob::ChunkList::iterator end, const funcPushJob& emit);
    EndOfRunRule _passThroughRule(const FileJob& job);
    // Applies results from `taken` on to the chunks from p, at most a lookup's worth, up to `end`.
    FileJob::ChunkList::iterator _processDedupResults(const std::vector<DedupEngine::ChunkInfo>& results, size_t& taken,
                                                      FileJob::ChunkList::iterator p, FileJob::ChunkList::iterator end);
    void _takeResult(DedupEngine::ChunkInfo& chunk, const DedupEngine::ChunkInfo& result);
    void _handleNewChunk(FileJob::ChunkList::iterator chunk);
    void _addTranslations(const FileJob::ChunkList& chunks);

    // Held by run and flush over the stage's state; a second caller is refused.
    std::mutex _lock;
    bool _isDedup = false;
    // Whether pieces between jobs passing through share lookups: the server answers each chunk on its
    // own, while the agent's lookup of a window depends on the whole window.
    bool _sharesLookups = false;
    FileJob::ChunkList _buffer;
    std::deque<HeldJob> _held;
    OpenedFilePtr _cwFile;
    DupControl _ctrl;
    std::unique_ptr<DeduplicationStrategy> _pDeduplicationStrategy;
};

} // namespace DedupAgent
