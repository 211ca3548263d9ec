/*
 * Runs three worker stages over the shared backup context and maps the way they end to one job
 * outcome. The calling thread starts the pipeline, then alternates between waiting for its end and
 * calling watch, which asks it to stop when a stage's status, the event list or the service
 * demands it. Stopping is only a request: the loop goes on until the manager reports the end, and
 * only then are the final states read.
 */
#include "run_pipeline_job.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "event-handlers/backup/pipeline/backup_align_worker.h"
#include "event-handlers/backup/pipeline/backup_prepare_worker.h"
#include "event-handlers/backup/pipeline/backup_upload_worker.h"
#include "job_support.h"
#include "perenna-client/base/component_log.h"
#include "pipeline_manager.h"
#include "queues/backup_restore_event_list.h"
#include "state/backup_data_manager.h"

namespace {

using JobSupport::kComponent;
constexpr std::chrono::milliseconds kWatchInterval{300};
constexpr int kMaxObjectsInFlight = 50;

// "pause" is not among these: it does not make the watch stop the pipeline, and handle turns it
// into JOB_PAUSED once the stages have ended.
bool endsThePipeline(const std::string& status)
{
    return status == "error" || status == "cancel" || status == "dedup_need_resume";
}

// Each watch may stop the pipeline; the service's stop is logged by the first watch that sees it.
void watch(BackupContext* context, PipelineManager& manager, bool& serviceStopLogged)
{
    // The conditions are all checked on each watch, so several may log at once. While one of them
    // holds, stop() is called again at every watch until the pipeline has ended.
    bool stop = endsThePipeline(context->getPipelineStatus());
    BackupRestoreEventList& events = BackupRestoreEventList::getInstance();
    if (events.isRunningTaskCanceling()) {
        PERENNA_LOG_INFO(kComponent, "backup has been stop from server");
        stop = true;
    }
    if (events.isBackupEventRunning()) {
        PERENNA_LOG_INFO(kComponent, "backup has been paused by backup window");
        // The status outlives the loop, so this case ends as JOB_CANCELLED unless the pipeline
        // failed or a service stop was requested.
        context->setPipelineStatus("cancel");
        stop = true;
    }
    if (BackupDataManager::getInstance().isStopRequested()) {
        if (!serviceStopLogged) {
            PERENNA_LOG_INFO(kComponent, "backup stop by service abort");
            serviceStopLogged = true;
        }
        stop = true;
    }
    if (stop) {
        manager.stop();
    }
}

} // namespace

JobOutcome RunPipelineJob::handle(BackupContext* context)
{
    const BackupRestoreEvent event = context->getEvent();
    PERENNA_LOG_INFO(kComponent, "Event info: %s", event.toLogText().c_str());
    // The manager goes first: it stops and joins the stages, which must outlive it.
    std::vector<std::unique_ptr<PipelineWorker>> stages;
    PipelineManager manager;
    if (event.event_type != EVENT_TYPE_BACKUP) {
        PERENNA_LOG_ERROR(kComponent, "Not support event type");
        return JOB_FAILED;
    }
    PERENNA_LOG_INFO(kComponent, "Start to upload snapshot (Note: already disable compress)");
    BackupDataManager& status = BackupDataManager::getInstance();
    status.setStatus(kStatusBackupTransferring, Json::Value());
    stages.push_back(std::make_unique<BackupPrepareWorker>(context));
    stages.push_back(std::make_unique<BackupAlignWorker>(context));
    stages.push_back(std::make_unique<BackupUploadWorker>(context));
    // The manager gets plain pointers while the vector keeps ownership, so no stage may be removed
    // before the manager is gone.
    for (const auto& stage : stages) {
        manager.addWorker(stage.get());
    }
    manager.setMaxProcessingObjects(kMaxObjectsInFlight);
    manager.process();
    // The interval is the longest wait between the watches; the pipeline's end is taken at once.
    bool serviceStopLogged = false;
    while (!manager.waitFinished(kWatchInterval)) {
        watch(context, manager, serviceStopLogged);
    }
    // The order of these tests sets the priority: a failed pipeline outranks a requested stop, and
    // a stop outranks the status text. With a stop requested and the status "cancel", the result
    // is a stop outcome, not JOB_CANCELLED.
    if (manager.isFailed()) {
        PERENNA_LOG_ERROR(kComponent, "pipeline finished with error");
        return JOB_FAILED;
    }
    const std::string pipelineStatus = context->getPipelineStatus();
    if (status.isStopRequested()) {
        // Reason 0, meaning none was given, is treated like a service stop; any other reason gives
        // JOB_STOPPED.
        const int reason = status.getStopReason();
        return reason != 0 && reason != kStopReasonServiceStop ? JOB_STOPPED : JOB_SERVICE_STOPPING;
    }
    if (pipelineStatus == "cancel" || BackupRestoreEventList::getInstance().isRunningTaskCanceling()) {
        return JOB_CANCELLED;
    }
    if (pipelineStatus == "error") {
        return JOB_FAILED;
    }
    if (pipelineStatus == "pause") {
        return JOB_PAUSED;
    }
    if (pipelineStatus == "dedup_need_resume") {
        return JOB_NEEDS_RESUME;
    }
    return handleNext(context);
}
