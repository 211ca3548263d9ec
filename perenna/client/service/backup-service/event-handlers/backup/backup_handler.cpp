#include "event-handlers/backup/backup_handler.h"

#include <exception>

#include "db-backup/db-backup.h"
#include "event-handlers/handler_factory.h"
#include "helper/stream_helper_holder.h"
#include "orvik/utility"
#include "perenna-client/base/component_log.h"
#include "queues/backup_restore_event_list.h"
#include "state/backup_data_manager.h"
#include "system-db/system_db.h"
#include "utility/data_folder_space.h"

namespace {

constexpr const char* kComponent = "running_task_backup";

// No job returns 1; should one, the event waits the very long delay.
constexpr int kOutcomeOne = 1;

void suspendHeldStream()
{
    const auto held = StreamHelperHolder::instance().get();
    if (held.first) {
        PERENNA_LOG_INFO(kComponent, "service abort, suspend stream for next time resume");
        held.first->suspend();
    }
}

} // namespace

BackupHandler::BackupHandler() : _context(std::make_unique<BackupContext>()) {}

int BackupHandler::run(BackupRestoreEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "Backup handler start to handle event by jobs");
    _context->setEvent(event, false);
    if (event.finishSent()) {
        return resumeSentFinish(event);
    }
    JobOutcome outcome = JOB_PASSED;
    if (isCanceledByServer(event)) {
        outcome = JOB_CANCELLED;
    } else {
        markBackupStarted();
        if (const std::unique_ptr<Job> chain = HandlerFactory::createBackupJobChain(event.event_type)) {
            try {
                outcome = chain->handle(_context.get());
            } catch (const std::exception& error) {
                PERENNA_LOG_ERROR(kComponent, "Backup jobs thrown an unexpected exception: %s", error.what());
                throw;
            }
        }
    }
    event = _context->getEvent();
    const int reason = BackupDataManager::getInstance().getStopReason();
    if (reason != 0) {
        event.abort_reason = reason;
        _context->setEvent(event, true);
    }
    return resultOf(outcome, event);
}

int BackupHandler::resultOf(JobOutcome outcome, BackupRestoreEvent& event)
{
    if (outcome == kOutcomeOne) {
        return ABORT_REASON_DISCONNECTED;
    }
    switch (outcome) {
    case JOB_RETRY_SOON:
    case JOB_SERVER_CALL_FAILED:
        return ABORT_REASON_RETRY;
    case JOB_SERVICE_STOPPING:
        suspendHeldStream();
        return ABORT_REASON_CUSTOM;
    case JOB_NEEDS_RESUME:
        PERENNA_LOG_INFO(kComponent, "dedup need resume, close stream and retry");
        StreamHelperHolder::instance().reset();
        _context->setPipelineStatus("");
        return ABORT_REASON_RETRY_SHORT;
    case JOB_ABNORMAL_EXIT_EARLIER:
        return ABORT_REASON_RESUME;
    case JOB_STOPPED:
        finishRunningTask(event);
        return ABORT_REASON_DONE;
    case JOB_PAUSED:
        PERENNA_LOG_INFO(kComponent, "task(%s) is paused by backup window", event.task_uuid.c_str());
        suspendHeldStream();
        StreamHelperHolder::instance().reset();
        return ABORT_REASON_PAUSED;
    default:
        break;
    }
    if (outcome == JOB_PASSED || outcome == JOB_PARTIAL_SUCCESS) {
        outcome = truncateDatabaseLogs(outcome);
        // Nothing failed and nothing is reported: the backup runs again at the next start, as for a finish the stop
        // ended.
        if (outcome == JOB_SERVICE_STOPPING) {
            return ABORT_REASON_RETRY;
        }
    }
    return afterFinishReport(event, reportBackupFinish(outcome, event), false);
}

bool BackupHandler::isCanceledByServer(const BackupRestoreEvent& event)
{
    if (!BackupRestoreEventList::getInstance().isRunningTaskCanceling()) {
        return false;
    }
    PERENNA_LOG_INFO(kComponent, "Backup is cancelled occurred by server");
    loadStoredSnapshot(event);
    bool found = false;
    if (SystemDB::hasResumeInfo(found, event.running_task_id) == 0 && found) {
        _context->loadResumeInfo(event.running_task_id);
    }
    return true;
}

void BackupHandler::loadStoredSnapshot(const BackupRestoreEvent& event)
{
    SnapshotInfo snapshot;
    if (SystemDB::getSnapshotByID(event.snapshot_id, snapshot) == 0) {
        _context->setSnapshotInfo(snapshot, false);
    } else {
        PERENNA_LOG_ERROR(kComponent, "Failed to get snapshot info by id '%lld'",
                          static_cast<long long>(event.snapshot_id));
    }
}

void BackupHandler::markBackupStarted()
{
    BackupDataManager& manager = BackupDataManager::getInstance();
    DataFolderSpace::backupStarts();
    manager.setStatus(kStatusBackupStarting, Json::Value());
    const uint64_t snapshotStart = _context->getSnapshotInfo().device_spec.snapshot_start_time;
    manager.setStartTime(snapshotStart != 0 ? snapshotStart : orvik::getSystemTimeSeconds());
}

JobOutcome BackupHandler::truncateDatabaseLogs(JobOutcome outcome)
{
    BackupRestoreEvent event = _context->getEvent();
    if (!event.plan.isDBBackupEnabled(event.task_uuid)) {
        return outcome;
    }
    SnapshotInfo snapshot = _context->getSnapshotInfo();
    switch (DBBackup::truncateDatabaseLogs(event, snapshot, event.plan.isLogsProcessingEnabled())) {
    case DBBackup::Step::Failed:
        return JOB_PARTIAL_SUCCESS;
    case DBBackup::Step::EndedByStop:
        return JOB_SERVICE_STOPPING;
    case DBBackup::Step::Done:
        break;
    }
    return outcome;
}
