// Operations that the service core, the event handlers, the background threads and the backup jobs share: next
// backup times, backup triggers, the agent's state, version-error links and small helpers.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/backup_plan.h"
#include "records/device_identifier.h"

class DiskInterval;
class SnapshotInfo;

namespace agentbackuputils {
class UsedContext;
}

namespace orvik::exception {
class Exception;
}

namespace ControlUtility {

// Next backup times, kept per task in "task_next_backup_info". Every read-change-write of the record holds one
// process-wide mutex.
// 0 also for an empty entry (value left as it was); -1 when the text does not parse.
int getNextBackupInfo(Json::Value& value);
// -1 when the task's schedule content does not parse.
int updateNextBackupTime(const BackupPlan& plan, const BackupPlanTask& task);
// Plan from the system database; an invalid schedule content ends it with the schedule's exception.
int refreshNextBackupTime(bool force);
// -1 when no plan is cached.
int refreshAllNextBackupTimes();

// Backup triggers: 0 manual, 1 schedule, 2 system event (3 = device start-up).
inline constexpr int32_t kTriggerManual = 0;
inline constexpr int32_t kTriggerSchedule = 1;
inline constexpr int32_t kTriggerSystemEvent = 2;
inline constexpr int32_t kSystemEventDeviceStartup = 3;

void triggerBackupTask(const BackupPlanTask& task, int32_t triggerType, int32_t triggerEvent, bool missed);
// -1 when the content is empty or not JSON.
int parseTaskSchedule(const BackupPlanTask& task, Json::Value& value);
int collectSystemEventTasks(int32_t eventNumber, std::vector<BackupPlanTask>& tasks);
int triggerSystemEventTasks(int32_t eventNumber);
void checkMissSchedule();

// Agent state.
void queueStandingAsyncEvents();
int clearConfigKey(const std::string& key);
// Stops at the first failing step with -1.
int clearConfig();
// The result of clearConfig; the in-memory state is reset whatever it was.
int cleanLocalConnection();
void loadBackupState();

// The device facts the management server shows, sent when they changed since the stored row (all of them when
// forced); the row is rewritten only after the server took them.
void updateDeviceInfo(bool force);
inline constexpr const char* kAgentVersionNumber = "2.1.0-0818";

// Backups. The snapshot tool deletes the record's snapshots of type 1 in one request.
void deleteMarkedSnapshots(const SnapshotInfo& snapshot);
// Removes the interval files (type 3) of the images to upload; only files inside the data directory.
void removeIntervalFiles(const SnapshotInfo& snapshot);
// Fills the used-block context from the interval's file system, less the blocks of the snapshot driver's files and
// swap files; the used bytes and, when files were left out, the excluded bytes of the interval. 0 or -1.
int calcVolumeBackupSize(const DiskInterval& interval, uint64_t& usedBytes, uint64_t& excludedBytes,
                         agentbackuputils::UsedContext& used);

// Version errors: the installer link added to an "error" object, and the activity log written once until re-armed.
void addAgentDownloadLink(const orvik::exception::Exception& exception, Json::Value& response);
void logVersionIncompatibleOnce();
void rearmVersionIncompatibleLog();

// Hooks and small utilities.
void runHealthCheck();
int afterTaskUpdate();
// Pieces between commas, blanks trimmed, empty pieces dropped.
void splitToJsonArray(const std::string& text, Json::Value& array);

} // namespace ControlUtility
