// Decides for every data chunk of a file whether the repository holds it already (Dup, with the
// stored address) or not (New). Short runs of duplicates or zero chunks are rolled back into data,
// since a reference to them costs more than it saves.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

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

    void _run(std::unique_ptr<FileJob> job, const funcPushJob& emit);
    void _initFile(const OpenedFilePtr& file);
    void _resetFile();
    void _dedup(FileJob::ChunkList&& chunks, const FileJob& job, bool isPassThrough, const funcPushJob& emit);
    void _dedupBuffer(const EndOfRunRule& endRule, const funcPushJob& emit, bool flush, int64_t eofSize);
    FileJob::ChunkList::iterator _processDedupResults(const std::vector<DedupEngine::ChunkInfo>& results,
                                                      FileJob::ChunkList::iterator p);
    void _takeResult(DedupEngine::ChunkInfo& chunk, const DedupEngine::ChunkInfo& result);
    void _handleNewChunk(FileJob::ChunkList::iterator chunk);
    void _addTranslations(const FileJob::ChunkList& chunks);

    // Held by run and flush over the stage's state; a second caller is refused.
    std::mutex _lock;
    bool _isDedup = false;
    FileJob::ChunkList _buffer;
    OpenedFilePtr _cwFile;
    DupControl _ctrl;
    std::unique_ptr<DeduplicationStrategy> _pDeduplicationStrategy;
};

} // namespace DedupAgent
