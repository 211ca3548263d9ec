// Drops from a file's data every chunk equal to the chunk at the same offset in the file's
// previous version, and counts the changed-block size of the stream and of each file.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "module/state_module.h"
#include "zelmdedup-engine/module/job.h"

namespace DedupAgent {

class LastVersionDeduplication;

// run refuses a second thread (a workflow error) rather than wait: the chain calls it one job at a time.
class LastVersionDedupingModule : public StateModule {
public:
    explicit LastVersionDedupingModule(StreamState& streamState);
    ~LastVersionDedupingModule() override;

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob&) override {}
    void prepareResume() override {}
    std::string info() override { return ""; }

private:
    void _run(std::unique_ptr<FileJob> job, const funcPushJob& emit);
    // Hands on what is left of the job, or nothing; returns the counted chunks that stayed.
    uint64_t _dedupLastVersion(const FileJob& job, FileJob::ChunkList& chunks, const funcPushJob& emit);

    // Held by run over the stage's state; a second caller is refused.
    std::mutex _lock;
    std::unique_ptr<LastVersionDeduplication> _pLastVersionDeduplication;
};

} // namespace DedupAgent
