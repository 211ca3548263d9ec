#include "event-handlers/update_task_handler.h"

#include <algorithm>
#include <exception>
#include <string>

#include "event-handlers/retry_later.h"
#include "event-handlers/stored_connection.h"
#include "perenna-backup-service/schedule/schedule.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/errors.h"
#include "platform/script-runner.h"
#include "queues/async_event_list.h"
#include "queues/backup_restore_event_list.h"
#include "state/answer_check_runs.h"
#include "state/backup_data_manager.h"
#include "state/plan_store_failures.h"
#include "state/thread_signals.h"
#include "utility/control_utility.h"
#include "utility/standing_status_error.h"

namespace {

constexpr const char* kComponent = "update_task_handler_debug";
constexpr int kLongestFetchWaitSeconds = 5 * 60;

// How long a plan that could not be stored waits before it is fetched again: the shortest wait after the first
// failure in a row, twice the wait before after each further one, at most five minutes.
int fetchWaitSeconds(int failuresInARow)
{
    const int doublings = std::min(failuresInARow - 1, 7);
    return std::min(RetryLater::kShortestWaitSeconds << doublings, kLongestFetchWaitSeconds);
}

} // namespace

void UpdateTaskHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): UpdateTaskHandler", workerId,
                     static_cast<unsigned long long>(event.id));
    Json::Value query;
    query["device_id"] = Json::UInt64(loadStoredConnection().device_id);
    Json::Value answer;
    PlanStoreFailures::instance().readStarts();
    AnswerCheckRuns::instance().fetch(AnswerCheckRuns::Call::Plan, kComponent, [&] {
        Vyre::ApiService::instance().getBackupPlan(query, Json::Value(), answer, Vyre::Http::SendOptions());
    });

    BackupDataManager& manager = BackupDataManager::getInstance();
    BackupPlan oldPlan;
    manager.getBackupPlan(oldPlan);
    const Json::Value& plans = answer["data"]["backup_plans"];
    const bool hasPlan = plans.isArray() && !plans.empty();
    BackupPlan newPlan;
    if (hasPlan) {
        newPlan.fromJson(plans[0]);
        checkPlanSchedules(newPlan);
        std::string failure;
        if (!manager.updateBackupPlan(newPlan, &failure)) {
            // Fetched again until it is stored, less often while the store keeps failing; the synchronisation stays
            // open, so that backups wait for the plan, and the status says why.
            manager.setTaskUpdated(false);
            const int wait = fetchWaitSeconds(PlanStoreFailures::instance().add(failure));
            manager.setStatusError(StandingStatusError::current());
            throw RetryLater::after(wait, "backup plan not stored: " + failure);
        }
    } else {
        PERENNA_LOG_ERROR(kComponent, "no valid plan from server, response: %s",
                          answer["data"].toStyledString().c_str());
    }
    PlanStoreFailures::instance().clear();

    for (const auto& [uuid, task] : newPlan.tasks) {
        oldPlan.tasks.erase(uuid);
    }
    for (const auto& [uuid, task] : oldPlan.tasks) {
        BackupRestoreEventList::getInstance().removeNotRunningEvent(uuid);
    }

    BackupPlan plan;
    manager.getBackupPlan(plan);
    PreScriptRunner preScript(plan);
    PostScriptRunner postScript(plan);
    // Each runner makes the scripts directory when it is missing and logs when it cannot.
    const Json::Value planJson = hasPlan ? plans[0] : Json::Value();
    preScript.saveScript(plan.uuid, planJson);
    postScript.saveScript(plan.uuid, planJson);

    // A schedule that cannot be parsed throws here and leaves the flag as it was.
    ControlUtility::refreshNextBackupTime(true);
    ControlUtility::afterTaskUpdate();
    if (!manager.isTaskUpdated()) {
        manager.setTaskUpdated(true);
        PERENNA_LOG_INFO(kComponent, "UpdateTaskHandler setUpdateTaskEventGuardFinished true");
        // A backup-now put off until the plan was synchronised runs now instead of at its retry, and so does a backup
        // the worker put back for it.
        AsyncEventList::getInstance().releaseEvents(
            [](const AsyncEvent& waiting) { return waiting.type == "backup_now_async" && waiting.redo_reason == 0; });
        ThreadSignals::instance().notifyAsyncWorker();
        ThreadSignals::instance().notifyBackupRestoreWorker();
    }
    ThreadSignals::instance().notifyBackupWindow();
}

bool UpdateTaskHandler::checkPlanSchedules(const BackupPlan& plan)
{
    for (const auto& [uuid, task] : plan.tasks) {
        try {
            const Schedule schedule = Schedule::parse(task.sched_content, plan.backup_window);
            if (ScheduleUtil::isTimeSchedule(schedule.getSettingType()) &&
                (schedule.getRepeatType() == 0 || !schedule.hasRunWeekday())) {
                PERENNA_LOG_ERROR(kComponent, "unexpected Backup plan: [%s]", plan.toString().c_str());
                return false;
            }
        } catch (const std::exception& error) {
            PERENNA_LOG_ERROR(kComponent, "Failed to check schedule_content [%s]", error.what());
            return false;
        }
    }
    return true;
}
