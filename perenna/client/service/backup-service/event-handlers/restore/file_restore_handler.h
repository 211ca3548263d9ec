// Frames a file restore that the management server runs: waits for its running task to run, shows the restore in
// the agent's status and progress, logs its start and runs the two restore stages, then gives the queued client
// logs a bounded time to be reported.
#pragma once

#include <memory>

#include "event-handlers/restore/file_restore_context.h"
#include "event-handlers/running_task_handler.h"

class FileRestoreHandler : public RunningTaskHandler {
public:
    FileRestoreHandler();

    // 0 when the event is done with (restored or cancelled), 1 while its running task does not run yet.
    int run(BackupRestoreEvent& event) override;

    // How long a finished restore waits for its client logs to be reported.
    static constexpr int kLogReportWaitSeconds = 60;

private:
    void runPipeline();

    std::unique_ptr<FileRestoreContext> _context;
};
