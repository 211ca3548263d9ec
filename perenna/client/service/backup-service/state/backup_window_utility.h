// Whether an hour lies inside the backup window of the cached plan.
#pragma once

namespace BackupWindowUtility {

// Weekday 0 Sunday ... 6 Saturday and hour 0-23 in the plan's time; open when no plan is cached.
bool isInBackupWindow(int weekday, int hour);
// The current hour in the plan's time zone; open (logged) when no plan is cached.
bool isNowInBackupWindow();
bool hasBackupPlan();

} // namespace BackupWindowUtility
