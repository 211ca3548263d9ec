// Merges consecutive data jobs of one file into jobs of 1024 blocks or more.
#pragma once

#include <memory>
#include <mutex>

#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/module/module.h"

namespace DedupAgent {

// run refuses a second thread (a workflow error) rather than wait; flush and prepareResume wait for it.
class BufferingFileJobModule : public Module {
public:
    static constexpr uint64_t MergedJobChunkNum = 1024;

    BufferingFileJobModule() : Module(ModuleType::BUFFERING_FILE_JOB) {}

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob& emit) override;
    void prepareResume() override;
    std::string info() override { return ""; }

private:
    void _handOnHeld(const funcPushJob& emit);

    // Guards the file job being merged.
    std::mutex _lock;
    std::unique_ptr<FileJob> _pMergedFileJob;
};

} // namespace DedupAgent
