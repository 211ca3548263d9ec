/*
 * A restore passes a gate and then a fixed sequence: a cancelled task ends at once, one that is
 * not running yet is put off, and otherwise status, progress and an activity log frame
 * runPipeline(). That polls the two-stage pipeline every 300 ms, taking the stop flag from
 * BackupDataManager and the cancellation from BackupRestoreEventList on each pass. Once the
 * pipeline has finished, it lingers only while client logs are pending.
 */
#include "event-handlers/restore/file_restore_handler.h"

#include "event-handlers/restore/file_restore_workers.h"
#include "orvik/utility"
#include "perenna-client/base/component_log.h"
#include "pipeline_manager.h"
#include "queues/backup_restore_event_list.h"
#include "queues/client_log_queue.h"
#include "services/client-log-service.h"
#include "state/backup_data_manager.h"
#include "state/thread_signals.h"

namespace {

constexpr const char* kComponent = "running_task_file_restore";
constexpr int kActivityRestoreStart = 1201;
constexpr int kMaxObjectsInFlight = 5;
constexpr int kPollMilliseconds = 300;
// 60 * 1000 / 300 makes 200 passes. The multiplication has to come first, as 60 / 300 in integers
// would be 0.
constexpr int kLogWaitPolls = FileRestoreHandler::kLogReportWaitSeconds * 1000 / kPollMilliseconds;

bool isStoppingOrCancelled()
{
    return BackupDataManager::getInstance().isStopRequested() ||
           BackupRestoreEventList::getInstance().isRunningTaskCanceling();
}

} // namespace

FileRestoreHandler::FileRestoreHandler() : _context(std::make_unique<FileRestoreContext>()) {}

int FileRestoreHandler::run(BackupRestoreEvent& event)
{
    // Tested before the status, so that a task cancelled before it ever ran is done with and does
    // not return 1 time after time.
    if (BackupRestoreEventList::getInstance().isRunningTaskCanceling()) {
        PERENNA_LOG_INFO(kComponent, "Restore is cancelled or error occurred by server");
        return 0;
    }
    if (event.running_task_status != RUNNING_TASK_STATUS_RUNNING) {
        PERENNA_LOG_DEBUG(kComponent, "Wait for running task to become running");
        return 1;
    }
    _context->setEvent(event);
    BackupDataManager& manager = BackupDataManager::getInstance();
    manager.updateProgress(event.current_size, event.total_size);
    Json::Value body;
    body["destination"] = event.destination;
    ClientLogService::getInstance().insertActivityLog(kActivityRestoreStart, body, false, true);
    manager.setStatus(kStatusFileRestoreRunning, Json::Value());
    PERENNA_LOG_INFO(kComponent, "Event info: %s", event.toString().c_str());
    runPipeline();
    // runPipeline() returns alike for a finished, a cancelled and a timed-out run, so each of them
    // ends with the idle status and cleared progress.
    manager.setStatus(kStatusIdle, Json::Value());
    manager.resetProgress();
    return 0;
}

// The workers live on this stack and the pipeline holds their addresses, so each return below
// comes only after isFinished() was true. They are declared before the pipeline and therefore
// outlive it.
void FileRestoreHandler::runPipeline()
{
    FileRestoreDownloadWorker download;
    FileRestoreWriteFileWorker writeFile;
    PipelineManager pipeline;
    pipeline.addWorker(&download);
    pipeline.addWorker(&writeFile);
    pipeline.setMaxProcessingObjects(kMaxObjectsInFlight);
    pipeline.process();
    // Counts the passes spent waiting for client logs: a log the report never sends must not hold the one
    // backup/restore thread for ever.
    int logWaitPolls = 0;
    while (true) {
        orvik::msleep(kPollMilliseconds);
        if (isStoppingOrCancelled()) {
            // Repeated on each pass until the stages have ended; a stopped or cancelled restore
            // does not wait for its client logs.
            pipeline.stop();
            if (pipeline.isFinished()) {
                return;
            }
            continue;
        }
        if (!pipeline.isFinished()) {
            continue;
        }
        if (!ClientLogQueue::instance().hasPending()) {
            return;
        }
        // Passes 1 to 200 ask for a report and pass 201 gives up, which is 200 sleeps of 300 ms,
        // or 60 s, after the first one.
        if (++logWaitPolls > kLogWaitPolls) {
            PERENNA_LOG_WARNING(kComponent, "Client logs are still waiting to be reported after %d seconds",
                                kLogReportWaitSeconds);
            return;
        }
        ThreadSignals::instance().notifyLogReport();
    }
}
