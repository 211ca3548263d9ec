/*
 * Polls once a second and, when the minute timer allows, compares the plan's tasks with the record
 * of next backup times. findNeedTriggeredSchedTask only collects due tasks; run() then hands them
 * to ControlUtility one by one on its own thread. The loop ends at the first pass that finds the
 * stop flag set, so a stop is noticed after the current sleep or batch.
 */
#include "threads/schedule_task_backup_trigger.h"

#include <json/value.h>

#include "orvik/threads/wall_clock.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/utility.h"
#include "state/backup_data_manager.h"
#include "state/backup_window_utility.h"
#include "threads/interval_timer.h"
#include "utility/control_utility.h"

namespace {

constexpr const char* kComponent = "schedule_backup_trigger";
constexpr int kPassMilliseconds = 1000;
constexpr int kCheckPeriodSeconds = 60;

} // namespace

int findNeedTriggeredSchedTask(DueTaskList& tasks)
{
    BackupPlan plan;
    if (BackupDataManager::getInstance().getBackupPlan(plan) != 0) {
        return 0;
    }
    Json::Value nextBackups(Json::objectValue);
    if (ControlUtility::getNextBackupInfo(nextBackups) != 0) {
        PERENNA_LOG_ERROR(kComponent, "findNeedTriggeredSchedTask() getNextBackupInfo failed");
        return -1;
    }
    const int64_t now = orvik::threads::wallClockSeconds();
    for (const auto& [uuid, task] : plan.tasks) {
        if (!nextBackups.isObject() || !nextBackups.isMember(task.uuid)) {
            continue;
        }
        const Json::Value& next = nextBackups[task.uuid]["next_backup_time"];
        // A task whose time is missing or not a whole number is skipped without a log line; a time
        // equal to now already counts as due.
        if (next.isIntegral() && now >= next.asInt64()) {
            tasks.emplace_back(task, ControlUtility::kTriggerSchedule);
        }
    }
    return 0;
}

void ScheduleTaskBackupTrigger::run()
{
    PERENNA_LOG_INFO(kComponent, "ScheduleTaskBackupTrigger: start to run");
    IntervalTimer timer(kCheckPeriodSeconds);
    for (;;) {
        Utility::sleepMilliseconds(kPassMilliseconds);
        if (BackupDataManager::getInstance().isStopRequested()) {
            break;
        }
        if (!BackupWindowUtility::hasBackupPlan()) {
            // With the window cleared, the first pass that finds a plan again checks at once
            // instead of waiting out the current minute.
            timer.reset();
            PERENNA_LOG_DEBUG(kComponent, "No task");
            continue;
        }
        DueTaskList tasks;
        // isDue() comes first and moves the window even if the lookup then fails, so a failed
        // lookup is tried again in the next period, not a second later.
        if (timer.isDue() && findNeedTriggeredSchedTask(tasks) < 0) {
            PERENNA_LOG_ERROR(kComponent, "ScheduleTaskBackupTrigger findNeedTriggerSchedTask error");
        }
        for (const auto& [task, triggerType] : tasks) {
            PERENNA_LOG_INFO(kComponent, "Task '%s' triggered trigger_type: %d", task.uuid.c_str(), triggerType);
            ControlUtility::triggerBackupTask(task, ControlUtility::kTriggerSchedule, 0, false);
        }
    }
    PERENNA_LOG_INFO(kComponent, "ScheduleTaskBackupTrigger: stop");
}
