#include "event-handlers/backup_window_handler.h"

#include "event-handlers/stored_connection.h"
#include "orvik/exception/exception"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "queues/backup_restore_event_list.h"
#include "services/client-log-service.h"
#include "state/backup_data_manager.h"
#include "state/backup_window_utility.h"
#include "state/thread_signals.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kTaskResumedByBackupWindow = 1133;
constexpr int kTaskCancelledByBackupWindow = 1145;
constexpr int kPauseReportTries = 10;

} // namespace

void BackupWindowHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): BackupWindowHandler\n", workerId,
                     static_cast<unsigned long long>(event.id));
    const uint64_t deviceId = loadStoredConnection().device_id;
    BackupDataManager& manager = BackupDataManager::getInstance();
    // The stop's notification may come before the wait (the handler starts as the service starts): the wait also
    // ends on the flag, so that a stop is not held for the wait's minute.
    const auto stopped = [&manager] { return manager.isStopRequested(); };
    while (!stopped()) {
        ThreadSignals::instance().waitBackupWindow(stopped);
        if (stopped()) {
            break;
        }
        evaluate(deviceId);
    }
    PERENNA_LOG_INFO(kComponent, "Stop BackupWindowHandler");
}

void BackupWindowHandler::evaluate(uint64_t deviceId)
{
    if (!BackupWindowUtility::hasBackupPlan()) {
        PERENNA_LOG_DEBUG(kComponent, "No plan");
        return;
    }
    BackupDataManager& manager = BackupDataManager::getInstance();
    BackupPlan plan;
    if (manager.getBackupPlan(plan) != 0) {
        PERENNA_LOG_ERROR(kComponent, "fail to get backup policy");
        return;
    }
    // The hour of the week in the plan's zone (its own offset, or the agent's).
    const bool inWindow = BackupWindowUtility::isNowInBackupWindow();
    BackupRestoreEventList& events = BackupRestoreEventList::getInstance();
    BackupRestoreEvent running;
    const bool isRunning = events.getRunningEvent(running);
    // The streaming backup job polls this flag and stops when it is set.
    manager.setOutOfBackupWindow(!inWindow);
    if (inWindow && !isRunning && events.resumeBackupEventFromPaused()) {
        BackupRestoreEvent next;
        events.peekNextEvent(next);
        reportPause(kTaskResumedByBackupWindow, next, deviceId, false);
    } else if (!inWindow && isRunning && !running.finishSent()) {
        // A backup whose outcome went to the server is over: its report may still go again, but nothing is paused.
        reportPause(kTaskCancelledByBackupWindow, running, deviceId, true);
    }
}

void BackupWindowHandler::reportPause(int logType, const BackupRestoreEvent& event, uint64_t deviceId, bool paused)
{
    Json::Value params;
    params["task"] = event.plan.name;
    ClientLogService::getInstance().insertRunningTaskLog(logType, params, event, true, true);
    Json::Value body;
    body["device_id"] = Json::UInt64(deviceId);
    body["paused"] = paused;
    Json::Value answer;
    try {
        Vyre::ApiService::pauseBackupWithRetry(body, answer, kPauseReportTries, Vyre::Http::SendOptions());
    } catch (const orvik::exception::Exception& error) {
        if (!Vyre::endedByStop(error)) {
            PERENNA_LOG_ERROR(kComponent, "Failed to notfiy OVX server info: [%s]\n", error.what());
        }
    }
}
