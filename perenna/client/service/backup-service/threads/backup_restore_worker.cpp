/*
 * Runs backup and restore events one at a time. Each pass waits for a signal, makes backups due
 * that were held up only by synchronisation, pops an event and takes it through the
 * synchronisation, version and connection checks before its handler runs. An event that fails a
 * check goes back to the list with a reason, and so does one whose handler did not finish it.
 * Status and synchronisation flags are shared with the other workers through BackupDataManager;
 * the set of waiting ids belongs to this thread.
 */
#include "threads/backup_restore_worker.h"

#include <json/value.h>

#include <chrono>
#include <exception>
#include <memory>

#include "event-handlers/handler_factory.h"
#include "perenna-client/base/component_log.h"
#include "platform/agent_version.h"
#include "platform/linux/power-conf.h"
#include "queues/backup_restore_event_list.h"
#include "state/backup_data_manager.h"
#include "state/connection_state.h"
#include "state/test_connection_manager.h"
#include "state/thread_signals.h"
#include "utility/data_folder_space.h"
#include "utility/standing_status_error.h"

namespace {

constexpr const char* kComponent = "backup_restore_worker";
constexpr std::chrono::milliseconds kTestWait{500};
// Counted in waits of 500 ms, so a slow connection test is logged about every 30 seconds.
constexpr int kTestWaitLogEvery = 60;

// The retry delays are in seconds and rise from short to very long, in the order in which
// setEventTimeouts hands them over.
constexpr int32_t kRetryTimeout = 30;
constexpr int32_t kCustomTimeout = 300;
constexpr int32_t kResumeTimeout = 900;
constexpr int32_t kDisconnectTimeout = 1800;

// These must match the version error codes that the async workers put into the status detail,
// because checkVersionConflict recognises the conflict by them alone.
constexpr int kAgentTooOld = 6;
constexpr int kServerTooOld = 7;

bool isBackup(const BackupRestoreEvent& event)
{
    return event.event_type == EVENT_TYPE_BACKUP;
}

// Asked both before and after the handler runs, so the same events that set the busy state also
// clear it. Events other than backups leave the power state alone.
bool usesPowerState(const BackupRestoreEvent& event)
{
    return isBackup(event) && (event.plan.enable_windows_working_state || event.plan.enable_wake_up);
}

// Compares only the group bits, so each status code within the running-backup group matches, not
// just kStatusBackupRunning itself.
bool isBackupStatus(int code)
{
    return (code & kStatusGroupMask) == kStatusBackupRunning;
}

// The backup moves no data until it resumes: the status says until when instead of a transfer that stands still.
void showWaitingToResume(uint32_t waitsUntil)
{
    Json::Value detail;
    detail[kStatusResumeTime] = waitsUntil;
    BackupDataManager::getInstance().setStatus(kStatusBackupRunning, detail);
}

} // namespace

void BackupRestoreWorker::setEventTimeouts()
{
    BackupRestoreEventList& events = BackupRestoreEventList::getInstance();
    events.setRetryIntervalShort(kRetryTimeout);
    events.setRetryIntervalMedium(kCustomTimeout);
    events.setRetryIntervalLong(kResumeTimeout);
    events.setRetryIntervalVeryLong(kDisconnectTimeout);
    PERENNA_LOG_INFO(kComponent, "Event retry timeout is %d seconds", kRetryTimeout);
    PERENNA_LOG_INFO(kComponent, "Event custom timeout is %d seconds", kCustomTimeout);
    PERENNA_LOG_INFO(kComponent, "Event resume timeout is %d seconds", kResumeTimeout);
    PERENNA_LOG_INFO(kComponent, "Event disconnect timeout is %d seconds", kDisconnectTimeout);
}

// Does not ask the server: it reads the version error that an async event left in the status
// detail. On true the event is already back in the list, so the caller must not return it a second
// time.
bool BackupRestoreWorker::checkVersionConflict(const BackupRestoreEvent& event)
{
    int code = 0;
    Json::Value detail;
    BackupDataManager::getInstance().getStatus(code, detail);
    if (!detail.isObject() || !detail.isMember("error") || !detail["error"].isObject()) {
        return false;
    }
    const Json::Value& error = detail["error"];
    // A missing or non-integral code becomes 0, which is neither version code, so such an error
    // does not count as a conflict.
    const int errorCode = error.get("code", 0).isIntegral() ? error["code"].asInt() : 0;
    if (errorCode != kAgentTooOld && errorCode != kServerTooOld) {
        return false;
    }
    // Serves the log line only; an absent or unconvertible version does not change the outcome.
    const std::string serverVersion =
        error.isMember("server_version") && error["server_version"].isConvertibleTo(Json::stringValue)
            ? error["server_version"].asString()
            : "unknown";
    PERENNA_LOG_ERROR(kComponent,
                      "%s, retry event later. agent version: %s, min server version: %s, server version: %s, event: %s",
                      errorCode == kServerTooOld ? "Backup server version too low" : "Agent version too low",
                      kAgentVersion, kMinServerVersion, serverVersion.c_str(), event.toLogText().c_str());
    // No backup is running for this event, so a running status is set to idle. The detail is
    // passed on unchanged, which keeps the version error visible and lets the next check find it.
    if (isBackupStatus(code)) {
        BackupDataManager::getInstance().setStatus(kStatusIdle, detail);
    }
    BackupRestoreEventList::getInstance().returnEvent(event, ABORT_REASON_INCOMPATIBLE_VERSION);
    return true;
}

// Triggers a new test for each call and waits in slices of 500 ms, so a requested stop is noticed
// between slices even if the test does not complete.
bool BackupRestoreWorker::waitTestConnection(uint64_t runningTaskId)
{
    PERENNA_LOG_INFO(kComponent, "running task id: %llu start test connection",
                     static_cast<unsigned long long>(runningTaskId));
    TestConnectionManager& tester = TestConnectionManager::instance();
    tester.trigger();
    for (int count = 0;;) {
        if (BackupDataManager::getInstance().isStopRequested()) {
            return true;
        }
        // Each wait ends when the test completes.
        if (tester.waitCompleted(kTestWait)) {
            if (tester.hasConnection()) {
                return true;
            }
            PERENNA_LOG_INFO(kComponent, "Test connection failed, running task id: %llu",
                             static_cast<unsigned long long>(runningTaskId));
            return false;
        }
        // The count is raised first, so the first message comes at count 60 and the next at 120.
        if (++count % kTestWaitLogEvery == 0) {
            PERENNA_LOG_INFO(kComponent,
                             "waiting for test connection to complete for running task id: %lld, retry count: %d",
                             static_cast<long long>(runningTaskId), count);
        }
    }
}

// Runs the handler and settles the event by its result: removed when the result ends it, otherwise
// returned to the list with a reason. An exception counts as a retry, so it does not end the
// worker's loop.
void BackupRestoreWorker::runEvent(BackupRestoreEvent& event)
{
    BackupRestoreEventList& events = BackupRestoreEventList::getInstance();
    try {
        const std::unique_ptr<RunningTaskHandler> handler = HandlerFactory::createRunningTaskHandler(event.event_type);
        if (usesPowerState(event)) {
            PERENNA_LOG_INFO(kComponent, "Set power state busy");
            // Set before the handler starts, so the busy state covers the whole run.
            setPowerState(true);
        }
        const int result = handler->run(event);
        // The busy power state stays for the retry and for a stop of the service.
        if (usesPowerState(event) && result != ABORT_REASON_RETRY && result != ABORT_REASON_CUSTOM) {
            PERENNA_LOG_INFO(kComponent, "Clear power state");
            setPowerState(false);
        }
        if (endsEvent(result)) {
            int code = 0;
            Json::Value detail;
            BackupDataManager::getInstance().getStatus(code, detail);
            // A halt by the server may have been set by an async worker while the handler ran;
            // going to idle would wipe its error from the status.
            if (code != kStatusHaltedByServer) {
                BackupDataManager::getInstance().setStatus(kStatusIdle, StandingStatusError::idleStatusDetail());
            }
            BackupDataManager::getInstance().resetProgress();
            // The last step for an ended event; the other branches put it back instead.
            events.removeEvent(event);
        } else if (ConnectionState::instance().isDisconnected()) {
            // The lost connection overrides the handler's own result, so the event waits with the
            // disconnected reason whatever the handler reported.
            events.returnEvent(event, ABORT_REASON_DISCONNECTED);
        } else {
            const uint32_t waitsUntil = events.returnEvent(event, result);
            // A returned time of 0 gives nothing to show, so the status is then left as it is.
            if (isBackup(event) && result == ABORT_REASON_RESUME && waitsUntil != 0) {
                showWaitingToResume(waitsUntil);
            }
        }
    } catch (const std::exception& error) {
        PERENNA_LOG_ERROR(kComponent, "return event due to: [%s]", error.what());
        // The busy power state is not cleared on this path, in line with the retry result above.
        events.returnEvent(event, ABORT_REASON_RETRY);
    }
}

// The empty check comes first, so with nothing waiting a finished synchronisation does not end the
// wait in run. Both the plan and the running tasks must be synchronised.
bool BackupRestoreWorker::mayReleaseSynchronised()
{
    BackupDataManager& manager = BackupDataManager::getInstance();
    return !_waitingForSync.empty() && manager.isTaskUpdated() && manager.isRunningTaskUpdated();
}

void BackupRestoreWorker::releaseSynchronised()
{
    if (!mayReleaseSynchronised()) {
        return;
    }
    BackupRestoreEventList::getInstance().resetRetryTime(
        [this](const BackupRestoreEvent& event) { return _waitingForSync.count(event.id) != 0; });
    // Cleared only after the reset, whose filter looks the ids up in this set. Clearing also makes
    // mayReleaseSynchronised false, so the next wait is not ended at once for the same events.
    _waitingForSync.clear();
}

void BackupRestoreWorker::run()
{
    PERENNA_LOG_INFO(kComponent, "BackupRestoreWorker: start to run");
    setEventTimeouts();
    BackupDataManager& manager = BackupDataManager::getInstance();
    BackupRestoreEventList& events = BackupRestoreEventList::getInstance();
    for (;;) {
        // A pass starts when an event is queued or becomes due, or a second after the last one.
        ThreadSignals::instance().waitBackupRestoreWorker(
            [&] { return manager.isStopRequested() || mayReleaseSynchronised(); });
        // Tested again because the wait also ends for events and for a release, not just for a
        // stop.
        if (manager.isStopRequested()) {
            break;
        }
        // Comes before the pop, so a backup that has just become due can be taken in this same
        // pass.
        releaseSynchronised();
        BackupRestoreEvent event;
        if (!events.popNextEvent(event)) {
            continue;
        }
        // A plan that waits for room in the data folder counts as synchronised here, so the
        // missing room alone does not hold a backup at this gate.
        const bool planSynchronised = manager.isTaskUpdated() || DataFolderSpace::planWaitsForRoom();
        // Only backups are gated; other events go straight on to the connection test.
        if (isBackup(event) && (!planSynchronised || !manager.isRunningTaskUpdated())) {
            // Asked first because a version conflict explains the missing synchronisation. The
            // event then goes back with its own reason and is not noted in _waitingForSync, so a
            // later release does not bring it forward.
            if (checkVersionConflict(event)) {
                continue;
            }
            PERENNA_LOG_INFO(kComponent, "Task setting or Running task does not sync yet. In order to make sure device "
                                         "uuid & task uuid are unique and event is updated. Retry event.");
            events.returnEvent(event, ABORT_REASON_RETRY);
            // Remembers the id so that releaseSynchronised can make the event due as soon as both
            // updates are in, instead of after the full retry delay.
            _waitingForSync.insert(event.id);
            continue;
        }
        PERENNA_LOG_INFO(kComponent, "BackupRestoreWorker: event info: %s", event.toLogText().c_str());
        // A failed test puts the event back before its handler has started, so neither the power
        // state nor the progress has been touched.
        if (!waitTestConnection(event.running_task_id)) {
            events.returnEvent(event, ABORT_REASON_RETRY);
            continue;
        }
        runEvent(event);
    }
    PERENNA_LOG_INFO(kComponent, "BackupRestoreWorker: stop");
}
