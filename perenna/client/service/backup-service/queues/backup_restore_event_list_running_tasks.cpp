// The event list kept in step with the management server's running tasks.
#include <algorithm>
#include <map>

#include "perenna-client/base/component_log.h"
#include "queues/backup_restore_event_list.h"
#include "queues/worker_wake_up.h"
#include "state/backup_data_manager.h"
#include "state/backup_window_utility.h"
#include "state/thread_signals.h"

namespace {

constexpr const char* kComponent = "event_list";

bool isListed(const std::vector<RunningTaskInfo>& tasks, uint64_t runningTaskId)
{
    return std::any_of(tasks.begin(), tasks.end(),
                       [&](const RunningTaskInfo& info) { return info.task.id == runningTaskId; });
}

// The server cancelled the event's task: it no longer lists it, and had no finish of it.
bool isCancelledByTheServer(const BackupRestoreEvent& event, const std::vector<RunningTaskInfo>& tasks)
{
    return event.running_task_id != 0 && !event.finishSent() && !isListed(tasks, event.running_task_id);
}

} // namespace

void BackupRestoreEventList::updateRunningTaskStatus(const std::vector<RunningTaskInfo>& tasks)
{
    const WorkerWakeUp wakeUp;
    orvik::threads::MutexLock lock(_mutex);
    for (BackupRestoreEvent& event : _queue) {
        if (isCancelledByTheServer(event, tasks)) {
            PERENNA_LOG_INFO(kComponent,
                             "Idle running task '%llu' status changed into canceling, update event time and status",
                             (unsigned long long)event.running_task_id);
            event.next_retry_time = 0;
            event.running_task_status = RUNNING_TASK_STATUS_CANCELING;
        }
    }
    if (isCancelledByTheServer(_runningEvent, tasks)) {
        PERENNA_LOG_INFO(kComponent, "Running task '%llu' status changed into canceling, update event time and status",
                         (unsigned long long)_runningEvent.running_task_id);
        _runningEvent.next_retry_time = 0;
        _runningEvent.running_task_status = RUNNING_TASK_STATUS_CANCELING;
    }
    if (tasks.empty()) {
        return;
    }
    BackupPlan plan;
    if (BackupDataManager::getInstance().getBackupPlan(plan) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get any plan");
        return;
    }
    for (const RunningTaskInfo& task : tasks) {
        if (!updateRunningEventStatus(task)) {
            addEventForTask(task, plan);
        }
    }
}

void BackupRestoreEventList::addEventForTask(const RunningTaskInfo& info, const BackupPlan& plan)
{
    const RunningTask& task = info.task;
    if (task.type != RUNNING_TASK_TYPE_BACKUP && task.type != RUNNING_TASK_TYPE_FILE_RESTORE) {
        return;
    }
    BackupRestoreEvent event;
    event.running_task_id = task.id;
    event.plan = plan;
    event.version_uuid = task.version_uuid;
    event.result_uuid = task.result_uuid;
    event.running_task_status = task.status;
    if (task.type == RUNNING_TASK_TYPE_FILE_RESTORE) {
        event.event_type = EVENT_TYPE_RESTORE;
        event.encryption = info.fileRestore.encryption;
        event.total_size = info.fileRestore.total_size;
        event.current_size = info.fileRestore.current_size;
        event.destination = info.fileRestore.destination;
        event.conflict_handle = info.fileRestore.conflict_handle;
        addEventInternal(event);
        return;
    }
    event.event_type = EVENT_TYPE_BACKUP;
    event.task_uuid = info.trigger.plan_task_uuid;
    event.main_account_id = std::to_string(task.main_account_id);
    event.trigger_type = info.trigger.trigger_type;
    event.trigger_event = info.trigger.trigger_event;
    event.setDedupStreamToken(task.dedup_stream_token);
    if (BackupWindowUtility::isNowInBackupWindow()) {
        addEventInternal(event);
        return;
    }
    event.next_retry_time = kEventPausedRetryTime;
    event.running_task_status = RUNNING_TASK_STATUS_PAUSING;
    addEventInternal(event);
    ThreadSignals::instance().notifyBackupWindow();
}

bool BackupRestoreEventList::updateRunningEventStatus(const RunningTaskInfo& info)
{
    const RunningTask& task = info.task;
    const auto queued = std::find_if(_queue.begin(), _queue.end(),
                                     [&](const BackupRestoreEvent& e) { return e.running_task_id == task.id; });
    if (queued != _queue.end()) {
        queued->running_task_status = task.status;
        queued->setDedupStreamToken(task.dedup_stream_token);
        if (task.status == RUNNING_TASK_STATUS_RUNNING) {
            PERENNA_LOG_INFO(kComponent, "Running task '%llu' status changed into running, update event content",
                             (unsigned long long)task.id);
            queued->next_retry_time = 0;
            if (task.type == RUNNING_TASK_TYPE_BACKUP) {
                queued->version_uuid = task.version_uuid;
                queued->result_uuid = task.result_uuid;
            } else {
                queued->total_size = info.fileRestore.total_size;
                queued->current_size = info.fileRestore.current_size;
            }
        } else if (task.status == RUNNING_TASK_STATUS_CANCELING || task.status == RUNNING_TASK_STATUS_ERROR) {
            PERENNA_LOG_INFO(kComponent,
                             "Running task '%llu' status changed into canceling or error, update event time and status",
                             (unsigned long long)task.id);
            queued->next_retry_time = 0;
        }
        return true;
    }
    if (_runningEvent.running_task_id != task.id) {
        return false;
    }
    PERENNA_LOG_INFO(kComponent, "Update running task '%llu' status from '%s' to '%s'", (unsigned long long)task.id,
                     runningTaskStatusToString(_runningEvent.running_task_status).c_str(),
                     runningTaskStatusToString(task.status).c_str());
    _runningEvent.running_task_status = task.status;
    _runningEvent.setDedupStreamToken(task.dedup_stream_token);
    return true;
}

bool BackupRestoreEventList::isRunningTaskStatusChanged(const std::vector<RunningTaskInfo>& tasks)
{
    orvik::threads::MutexLock lock(_mutex);
    std::map<uint64_t, int32_t> known;
    for (const BackupRestoreEvent& event : _queue) {
        if (event.running_task_id != 0) {
            known[event.running_task_id] = event.running_task_status;
        }
    }
    if (_runningEvent.event_type != EVENT_TYPE_NONE && _runningEvent.running_task_id != 0) {
        known[_runningEvent.running_task_id] = _runningEvent.running_task_status;
    }
    if (known.empty() && tasks.empty()) {
        return false;
    }
    if (known.empty() || tasks.empty()) {
        return true;
    }
    for (const RunningTaskInfo& info : tasks) {
        const auto found = known.find(info.task.id);
        if (found == known.end() || found->second != info.task.status) {
            return true;
        }
        known.erase(found);
    }
    return !known.empty();
}
