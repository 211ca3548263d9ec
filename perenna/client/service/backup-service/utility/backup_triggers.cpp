// Backup events queued for plan tasks: manual, scheduled, replayed missed schedules and system events.
#include <mutex>

#include "orvik/threads/annotated_mutex.h"
#include "orvik/threads/wall_clock.h"
#include "perenna-backup-service/schedule/schedule.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/connection_info.h"
#include "queues/backup_restore_event_list.h"
#include "records/json_text.h"
#include "services/client-log-service.h"
#include "state/backup_data_manager.h"
#include "state/backup_window_utility.h"
#include "state/thread_signals.h"
#include "utility/control_utility.h"

namespace ControlUtility {

namespace {

constexpr const char* kComponent = "default_component";
constexpr const char* kTimeFormat = "%Y%m%d %H:%M:%S";
constexpr int kActivityBackupAlreadyQueued = 1137;

orvik::threads::Mutex& triggerMutex()
{
    static orvik::threads::Mutex mutex;
    return mutex;
}

int64_t intervalSeconds(const Json::Value& event)
{
    const int64_t interval = event["interval"].isIntegral() ? event["interval"].asInt64() : 0;
    const int unit = event["unit"].isIntegral() ? event["unit"].asInt() : -1;
    switch (unit) {
    case 0:
        return interval * 60;
    case 1:
        return interval * 3600;
    case 2:
        return interval * 86400;
    default:
        return interval;
    }
}

bool listsEvent(const Json::Value& content, int32_t eventNumber)
{
    const Json::Value& types = content["event"]["types"];
    if (!types.isArray()) {
        return false;
    }
    for (const Json::Value& type : types) {
        if (type.isIntegral() && type.asInt64() == eventNumber) {
            return true;
        }
    }
    return false;
}

} // namespace

void triggerBackupTask(const BackupPlanTask& task, int32_t triggerType, int32_t triggerEvent, bool missed)
{
    orvik::threads::MutexLock lock(triggerMutex());
    BackupPlan plan;
    if (BackupDataManager::getInstance().getBackupPlan(plan) != 0) {
        PERENNA_LOG_ERROR(kComponent, "get backup plan error");
        return;
    }
    updateNextBackupTime(plan, task);
    BackupRestoreEventList& events = BackupRestoreEventList::getInstance();
    if (events.hasBackupEvent(task.uuid)) {
        Json::Value body;
        body["task_name"] = plan.name;
        body["task_id"] = task.uuid;
        ClientLogService::getInstance().insertActivityLog(kActivityBackupAlreadyQueued, body, false, true);
        PERENNA_LOG_INFO(kComponent, "Task %s already has a backup event", task.uuid.c_str());
        // Asked for now, a backup that waits to resume does not wait out its delay.
        if (triggerType == kTriggerManual) {
            events.takeUpWaitingBackup(task.uuid);
        }
        return;
    }
    ConnectionInfo connection;
    ProxyInfo proxy;
    if (loadConnectionInfo(getConnectionInfoMutex(), connection, proxy) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get connection");
        return;
    }
    BackupRestoreEvent event;
    event.event_type = EVENT_TYPE_BACKUP;
    event.running_task_id = 0;
    event.plan = plan;
    event.task_uuid = task.uuid;
    event.main_account_id = connection.main_account_id;
    event.result_uuid.clear();
    event.version_uuid.clear();
    event.running_task_status = 0;
    event.snapshot_id = 0;
    event.trigger_type = triggerType;
    event.trigger_event = triggerEvent;
    event.is_miss_scheduled = missed;
    if (!BackupWindowUtility::isNowInBackupWindow()) {
        event.running_task_status = 2;
        event.next_retry_time = static_cast<uint32_t>(-1);
        events.addEvent(event);
        ThreadSignals::instance().notifyBackupWindow();
        return;
    }
    events.addEvent(event);
}

int parseTaskSchedule(const BackupPlanTask& task, Json::Value& value)
{
    if (task.sched_content.empty()) {
        return -1;
    }
    if (!tryParseJson(task.sched_content, value)) {
        PERENNA_LOG_ERROR(kComponent, "Failed to parse %s as json, task_uuid: %s", task.sched_content.c_str(),
                          task.uuid.c_str());
        return -1;
    }
    return 0;
}

int collectSystemEventTasks(int32_t eventNumber, std::vector<BackupPlanTask>& tasks)
{
    BackupPlan plan;
    if (BackupDataManager::getInstance().getBackupPlan(plan) != 0) {
        return 0;
    }
    for (const auto& [uuid, task] : plan.tasks) {
        Json::Value content;
        if (parseTaskSchedule(task, content) != 0 || !content.isObject()) {
            continue;
        }
        const Json::Value& settingType = content["schedule_setting_type"];
        if (!settingType.isIntegral() || !ScheduleUtil::isEventSchedule(settingType.asInt())) {
            continue;
        }
        if (!listsEvent(content, eventNumber)) {
            continue;
        }
        const int64_t interval = intervalSeconds(content["event"]);
        const uint64_t last = BackupDataManager::getInstance().getLastBackupResult().time;
        if (last != 0) {
            const uint64_t now = static_cast<uint64_t>(orvik::threads::wallClockSeconds());
            PERENNA_LOG_INFO(kComponent, "current %llu, diff %d last backup time %llu",
                             static_cast<unsigned long long>(now), static_cast<int>(interval),
                             static_cast<unsigned long long>(last));
            if (static_cast<int64_t>(now) < static_cast<int64_t>(last) + interval) {
                continue;
            }
        }
        tasks.push_back(task);
    }
    return 0;
}

int triggerSystemEventTasks(int32_t eventNumber)
{
    std::vector<BackupPlanTask> tasks;
    if (collectSystemEventTasks(eventNumber, tasks) != 0) {
        return -1;
    }
    for (const BackupPlanTask& task : tasks) {
        PERENNA_LOG_INFO(kComponent, "Task %s system event: %d triggered ", task.uuid.c_str(), eventNumber);
        triggerBackupTask(task, kTriggerSystemEvent, eventNumber, false);
    }
    return 0;
}

void checkMissSchedule()
{
    PERENNA_LOG_INFO(kComponent, "checkMissSchedule start ");
    BackupPlan plan;
    if (BackupDataManager::getInstance().getBackupPlan(plan) != 0) {
        return;
    }
    uint32_t stored = 0;
    int offset = 0;
    BackupDataManager::getInstance().getNextBackupTime(stored, offset);
    if (stored == 0) {
        return;
    }
    const int64_t now = orvik::threads::wallClockSeconds();
    const int64_t minuteStart = static_cast<int64_t>(stored) - stored % 60;
    const std::string storedText = ScheduleUtil::formatTime(stored, kTimeFormat);
    PERENNA_LOG_INFO(kComponent,
                     "CheckMissScheduleHandler: last_server_next_backup_time: '%s', toClientTime: '%s', "
                     "toClientTime_in_min: '%s', wakeup_time: '%s', offset: '%d'",
                     storedText.c_str(), storedText.c_str(), ScheduleUtil::formatTime(minuteStart, kTimeFormat).c_str(),
                     ScheduleUtil::formatTime(now, kTimeFormat).c_str(), offset);
    if (minuteStart >= now) {
        return;
    }
    Json::Value record(Json::objectValue);
    if (getNextBackupInfo(record) != 0) {
        PERENNA_LOG_ERROR(kComponent, "get next backup info failed");
        return;
    }
    const Json::Value& tasksRecord = record;
    for (const auto& [uuid, task] : plan.tasks) {
        const Json::Value& entry = tasksRecord[uuid];
        if (!entry.isObject() || !entry["next_backup_time"].isIntegral()) {
            continue;
        }
        if (now >= entry["next_backup_time"].asInt64()) {
            PERENNA_LOG_INFO(kComponent, "CheckMissScheduleHandler add miss schedule Task '%s'", uuid.c_str());
            triggerBackupTask(task, kTriggerSchedule, 0, true);
        }
    }
}

} // namespace ControlUtility
