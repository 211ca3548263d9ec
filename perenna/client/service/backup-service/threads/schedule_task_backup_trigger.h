// The service's background thread that turns due schedules into backup events: once a minute it hands every task
// of the current plan whose next backup time has come to the backup trigger of the control operations.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "records/backup_plan.h"

// Tasks due now, each with the trigger type it is queued with.
using DueTaskList = std::vector<std::pair<BackupPlanTask, int32_t>>;

// Appends the plan's tasks whose next backup time is at or before the wall clock; 0 (also without a plan), or -1
// (logged) when the next-backup record cannot be read.
int findNeedTriggeredSchedTask(DueTaskList& tasks);

class ScheduleTaskBackupTrigger {
public:
    // Returns once the service's stop is requested.
    void run();
};
