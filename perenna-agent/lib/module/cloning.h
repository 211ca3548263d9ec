// Turns a clone job, a file range with the content of ranges of files already in the repository,
// into file jobs that reference those files' stored chunks; no data is read or sent for it.
#pragma once

#include <memory>
#include <mutex>

#include "module/state_module.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/module/job.h"

namespace DedupAgent {

// run refuses a second thread (a workflow error) rather than wait: the chain calls it one job at a time.
class CloningModule : public StateModule {
public:
    // Chunks one clone answer may describe.
    static constexpr uint32_t CloneMaxChunkNum = 2048;

    explicit CloningModule(StreamState& streamState);

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob&) override {}
    void prepareResume() override {}
    std::string info() override { return ""; }

private:
    // Returns the cloned length in bytes.
    uint64_t _run(CloneJob& job, const funcPushJob& emit);
    // Emits the jobs of one answer; returns the destination offset after them.
    uint64_t _clone(const OpenedFilePtr& opFile, uint64_t destOffset, const CloneJob::CloneRequest& request,
                    const Grpc::BackupApi::ResultCompositions& result, const funcPushJob& emit);

    // Held by run over the stage's state; a second caller is refused.
    std::mutex _lock;
    const std::unique_ptr<Grpc::BackupApi> _pBackupApi;
};

} // namespace DedupAgent
