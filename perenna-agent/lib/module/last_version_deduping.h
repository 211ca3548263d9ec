// Drops from a file's data every chunk equal to the chunk at the same offset in the file's
// previous version, and counts the changed-block size of the stream and of each file.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "module/state_module.h"
#include "zelmdedup-engine/module/job.h"

namespace DedupAgent {

class LastVersionDeduplication;

// The jobs to compare are held and asked about together, one question for several jobs: an
// incremental's changed pieces come as many short jobs between holes, each of which would otherwise
// wait for a round trip of its own. The jobs between them are held too, so that the order stays.
// run refuses a second thread (a workflow error) rather than wait: the chain calls it one job at a
// time; flush and prepareResume wait for it.
class LastVersionDedupingModule : public StateModule {
public:
    // One question covers at most the chunks of a full job, as a full backup's do.
    static constexpr size_t BatchChunkNum = 1024;
    // Held jobs at most, when the pieces are short.
    static constexpr size_t BatchJobNum = 256;

    explicit LastVersionDedupingModule(StreamState& streamState);
    ~LastVersionDedupingModule() override;

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    // Asks about and hands on the held jobs.
    void flush(const funcPushJob& emit) override;
    void prepareResume() override;
    std::string info() override { return ""; }

private:
    struct Held {
        std::unique_ptr<FileJob> job;
        // For the log: the file's size as far as the job knows it.
        uint64_t fileSize = 0;
        // Whether its chunks are compared with the previous version.
        bool compared = false;
    };

    void _take(std::unique_ptr<FileJob> job, const funcPushJob& emit);
    bool _isCompared(const FileJob& job) const;
    // One question for the held jobs' chunks, then each job, or what is left of it, handed on in order.
    void _answerHeld(const funcPushJob& emit);
    void _handOn(std::unique_ptr<FileJob> job, uint64_t fileSize, uint64_t changedSize, const funcPushJob& emit);
    // Adds the job's changed size to the stream's and the file's progress.
    void _account(const orvik::Path& dstRelPath, uint64_t fileSize, uint64_t changedSize);

    // Held by run and flush over the stage's state.
    std::mutex _lock;
    std::unique_ptr<LastVersionDeduplication> _pLastVersionDeduplication;
    std::deque<Held> _held;
    size_t _heldChunks = 0;
};

} // namespace DedupAgent
