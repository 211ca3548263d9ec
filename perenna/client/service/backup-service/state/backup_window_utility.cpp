/*
 * Answers from a copy of the plan that BackupDataManager caches, fetched anew on each call, so a
 * plan replaced meanwhile counts from the next call on. The current-time check turns the clock
 * into a weekday and hour of the plan's zone and passes them to the general check.
 */
#include "state/backup_window_utility.h"

#include <ctime>

#include "agent-backup-utils/utils/utils.h"
#include "orvik/threads/wall_clock.h"
#include "perenna-backup-service/schedule/schedule.h"
#include "perenna-client/base/component_log.h"
#include "state/backup_data_manager.h"

namespace BackupWindowUtility {

bool isInBackupWindow(int weekday, int hour)
{
    BackupPlan plan;
    // With no plan cached `plan` stays as constructed, and its default mask decides.
    BackupDataManager::getInstance().getBackupPlan(plan);
    Schedule schedule;
    schedule.setWindowMask(plan.backup_window);
    return schedule.isInWindow(weekday, hour);
}

bool isNowInBackupWindow()
{
    BackupPlan plan;
    if (BackupDataManager::getInstance().getBackupPlan(plan) != 0) {
        PERENNA_LOG_ERROR("default_component", "Failed to get backup plan");
        return true;
    }
    const int32_t offset = ScheduleUtil::selectTimeOffset(plan.time_offset, agentbackuputils::getLocalTimeOffset(),
                                                          plan.use_controller_timezone);
    // Shifting before gmtime_r makes its UTC fields read as plan time: with an offset of 7200,
    // Saturday 23:30 UTC gives weekday 0, hour 1.
    const time_t planNow = static_cast<time_t>(orvik::threads::wallClockSeconds() + offset);
    struct tm fields {};
    ::gmtime_r(&planNow, &fields);
    return isInBackupWindow(fields.tm_wday, fields.tm_hour);
}

bool hasBackupPlan()
{
    BackupPlan plan;
    return BackupDataManager::getInstance().getBackupPlan(plan) == 0;
}

} // namespace BackupWindowUtility
