#include "event-handlers/backup/backup_handler.h"

#include <exception>

#include "event-handlers/handler_factory.h"
#include "orvik/utility"
#include "palisor-database/db-backup.h"
#include "perenna-client/base/component_log.h"
#include "system-db/backup_restore_event_list.h"
#include "system-db/system_db.h"
#include "utility/backup_data_manager.h"
#include "utility/stream_helper_holder.h"

namespace {

constexpr const char* kComponent = "running_task_backup";

// Outcomes of the job chain.
constexpr int kPassed = 0;
constexpr int kRetry = 3;
constexpr int kServerCallFailed = 5;
constexpr int kServiceStopping = 6;
constexpr int kStoppedForOtherReason = 7;
constexpr int kCancelled = 8;
constexpr int kAbnormalExitEarlier = 9;
constexpr int kNeedsDedupResume = 10;
constexpr int kPausedByWindow = 11;
constexpr int kPartialSuccess = 12;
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
    int outcome = kPassed;
    if (isCanceledByServer(event)) {
        outcome = kCancelled;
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

int BackupHandler::resultOf(int outcome, BackupRestoreEvent& event)
{
    switch (outcome) {
    case kRetry:
    case kServerCallFailed:
        return 1;
    case kOutcomeOne:
        return 2;
    case kServiceStopping:
        suspendHeldStream();
        return 3;
    case kNeedsDedupResume:
        PERENNA_LOG_INFO(kComponent, "dedup need resume, close stream and retry");
        StreamHelperHolder::instance().reset();
        _context->setPipelineStatus("");
        return 6;
    case kAbnormalExitEarlier:
        return 7;
    case kStoppedForOtherReason:
        finishRunningTask(event);
        return 5;
    case kPausedByWindow:
        PERENNA_LOG_INFO(kComponent, "task(%s) is paused by backup window", event.task_uuid.c_str());
        suspendHeldStream();
        StreamHelperHolder::instance().reset();
        return 4;
    default:
        break;
    }
    if (outcome == kPassed || outcome == kPartialSuccess) {
        outcome = truncateDatabaseLogs(outcome);
    }
    const int result = reportBackupFinish(outcome);
    if (result == 0 || result == 5) {
        finishRunningTask(event);
    }
    return result;
}

bool BackupHandler::isCanceledByServer(const BackupRestoreEvent& event)
{
    if (!BackupRestoreEventList::getInstance().isRunningTaskCanceling()) {
        return false;
    }
    PERENNA_LOG_INFO(kComponent, "Backup is cancelled occurred by server");
    SnapshotInfo snapshot;
    if (SystemDB::getSnapshotByID(event.snapshot_id, snapshot) == 0) {
        _context->setSnapshotInfo(snapshot, false);
    } else {
        PERENNA_LOG_ERROR(kComponent, "Failed to get snapshot info by id '%lld'",
                          static_cast<long long>(event.snapshot_id));
    }
    bool found = false;
    if (SystemDB::hasResumeInfo(found, event.running_task_id) == 0 && found) {
        _context->loadResumeInfo(event.running_task_id);
    }
    return true;
}

void BackupHandler::markBackupStarted()
{
    BackupDataManager& manager = BackupDataManager::getInstance();
    manager.setStatus(kStatusBackupStarting, Json::Value());
    const uint64_t snapshotStart = _context->getSnapshotInfo().device_spec.snapshot_start_time;
    manager.setStartTime(snapshotStart != 0 ? snapshotStart : orvik::getSystemTimeSeconds());
}

int BackupHandler::truncateDatabaseLogs(int outcome)
{
    BackupRestoreEvent event = _context->getEvent();
    if (!event.plan.isDBBackupEnabled(event.task_uuid)) {
        return outcome;
    }
    SnapshotInfo snapshot = _context->getSnapshotInfo();
    if (!DBBackup::truncateDatabaseLogs(event, snapshot, event.plan.isLogsProcessingEnabled())) {
        return kPartialSuccess;
    }
    return outcome;
}
