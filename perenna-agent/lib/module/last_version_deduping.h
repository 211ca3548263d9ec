// Drops from a file's data every chunk equal to the chunk at the same offset in the file's
// previous version, and counts the changed-block size of the stream and of each file.
#pragma once

#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "module/state_module.h"
#include "zelmdedup-engine/module/job.h"

namespace DedupAgent {

class LastVersionDeduplication;
class ReferenceBlock;

// run and flush refuse a second thread (a workflow error) rather than wait: the chain calls them one at a time.
class LastVersionDedupingModule : public StateModule {
public:
    explicit LastVersionDedupingModule(StreamState& streamState);
    ~LastVersionDedupingModule() override;

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob& emit) override;
    void prepareResume() override;
    std::string info() override { return ""; }

private:
    // A job in file order: its chunks and the previous version's view of them still awaited, or a
    // job handed on as it is once the jobs before it are.
    struct Waiting {
        std::unique_ptr<FileJob> job;
        FileJob::ChunkList chunks;
        std::optional<std::future<std::unique_ptr<ReferenceBlock>>> reference;
        uint64_t fileSize = 0;
        uint64_t changedSize = 0;
    };

    void _run(std::unique_ptr<FileJob> job, const funcPushJob& emit);
    void _handOnOldest(const funcPushJob& emit);
    // Hands on what is left of the job, or nothing; returns the counted chunks that stayed.
    uint64_t _dedupLastVersion(const FileJob& job, FileJob::ChunkList& chunks, ReferenceBlock& reference,
                               const funcPushJob& emit);
    void _countChanged(const orvik::Path& dstRelPath, uint64_t fileSize, uint64_t changedSize);

    // Held by run and flush over the stage's state; a second caller is refused.
    std::mutex _lock;
    std::unique_ptr<LastVersionDeduplication> _pLastVersionDeduplication;
    // Destroyed before the strategy, whose connections the open answers use.
    std::deque<Waiting> _waiting;
    // The jobs of `_waiting` whose answer is still awaited.
    size_t _openAnswers = 0;
};

} // namespace DedupAgent
