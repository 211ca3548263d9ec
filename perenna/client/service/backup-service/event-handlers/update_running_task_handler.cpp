/*
 * The local backup and restore events are brought in line with the server's running tasks. The
 * pull fills _runningTasks, which both the change check and the status update read, so it has to
 * come first. When something changed, the task update runs in between, on the same thread. The
 * first pass to get through also sets a flag in BackupDataManager that marks the synchronisation
 * as done.
 */
#include "event-handlers/update_running_task_handler.h"

#include "event-handlers/stored_connection.h"
#include "event-handlers/update_task_handler.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "queues/backup_restore_event_list.h"
#include "state/answer_check_runs.h"
#include "state/backup_data_manager.h"
#include "state/thread_signals.h"

namespace {
constexpr const char* kComponent = "default_component";
} // namespace

void UpdateRunningTaskHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): UpdateRunningTaskHandler", workerId,
                     static_cast<unsigned long long>(event.id));
    pullRunningTaskList();
    if (isRunningTaskStatusChanged()) {
        // The plan and its scripts come first, so the events are adjusted against the server's tasks.
        UpdateTaskHandler updateTask;
        updateTask.setWorkerId(workerId);
        // Runs inline with the same event and worker id. An exception from it leaves before the
        // statuses are updated and the flag is set, so a failed pass does not count as a
        // synchronisation.
        updateTask.handle(event);
    }
    BackupRestoreEventList::getInstance().updateRunningTaskStatus(_runningTasks);
    BackupDataManager& manager = BackupDataManager::getInstance();
    if (!manager.isRunningTaskUpdated()) {
        // Set before the wake-up, so that the woken worker already finds it true. Later passes see
        // the flag and do not wake the worker from here.
        manager.setRunningTaskUpdated(true);
        PERENNA_LOG_INFO(kComponent, "UpdateRunningTaskHandler setUpdateRunningTaskEventGuardFinished true");
        // A backup put back until the synchronisation may run now.
        ThreadSignals::instance().notifyBackupRestoreWorker();
    }
}

int UpdateRunningTaskHandler::pullRunningTaskList()
{
    Json::Value query;
    // Without a stored connection the query goes out with device id 0.
    query["device_id"] = Json::UInt64(loadStoredConnection().device_id);
    Json::Value answer;
    AnswerCheckRuns::instance().fetch(AnswerCheckRuns::Call::RunningTasks, kComponent, [&] {
        Vyre::ApiService::instance().getRunningTask(query, Json::Value(), answer, Vyre::Http::SendOptions());
    });
    // Cleared only after the fetch has returned: an exception keeps the previous list, and a
    // success replaces it instead of adding to it.
    _runningTasks.clear();
    for (const Json::Value& element : answer["data"]["running_tasks"]) {
        _runningTasks.push_back(RunningTaskInfo::fromJson(element));
    }
    return 0;
}

bool UpdateRunningTaskHandler::isRunningTaskStatusChanged()
{
    return BackupRestoreEventList::getInstance().isRunningTaskStatusChanged(_runningTasks);
}
