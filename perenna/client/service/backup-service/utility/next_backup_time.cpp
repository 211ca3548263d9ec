// Next backup times: the per-task record "task_next_backup_info" and the agent-wide earliest time mirrored in the
// status singleton and the key-value cache.
#include <cinttypes>
#include <set>
#include <stdexcept>

#include "agent-backup-utils/utils/utils.h"
#include "orvik/threads/annotated_mutex.h"
#include "orvik/threads/wall_clock.h"
#include "perenna-backup-service/schedule/schedule.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"
#include "records/json_text.h"
#include "state/backup_data_manager.h"
#include "system-db/system_db.h"
#include "utility/control_utility.h"

namespace ControlUtility {

namespace {

constexpr const char* kComponent = "default_component";
constexpr const char* kTimeFormat = "%Y%m%d %H:%M:%S";

// Serialises every read-change-write of the record, so that no thread's update is lost.
orvik::threads::Mutex& recordMutex()
{
    static orvik::threads::Mutex mutex;
    return mutex;
}

// A failed store is logged but not returned, so callers carry on with the record they hold in
// memory.
void writeRecord(const Json::Value& record)
{
    if (Cache::KVService::getInstance().set(CacheKey::TaskNextBackupInfo, jsonToString(record)) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to store %s", CacheKey::TaskNextBackupInfo);
    }
}

// Brings the status singleton and the two cache entries to a new earliest time. Nothing is logged
// or written while the singleton already holds that time, so repeated updates stay cheap.
void publishEarliest(int64_t earliest, int32_t earliestOffset)
{
    uint32_t storedTime = 0;
    int storedOffset = 0;
    BackupDataManager::getInstance().getNextBackupTime(storedTime, storedOffset);
    if (static_cast<int64_t>(storedTime) == earliest) {
        return;
    }
    PERENNA_LOG_INFO(kComponent, "UpdateNextBackupTime: [previous] timestamp: %u, offset: %d, in current timezone: %s",
                     storedTime, storedOffset, ScheduleUtil::formatTime(storedTime, kTimeFormat).c_str());
    PERENNA_LOG_INFO(kComponent, "UpdateNextBacukpTime: [new] timestamp: %lld, offset: %d, in current timezone: %s",
                     static_cast<long long>(earliest), earliestOffset,
                     ScheduleUtil::formatTime(earliest, kTimeFormat).c_str());
    // The singleton takes unsigned 32-bit seconds, while the cache entries below hold decimal
    // text.
    BackupDataManager::getInstance().setNextBackupTime(static_cast<uint32_t>(earliest), earliestOffset);
    const std::string timeText = std::to_string(earliest);
    if (Cache::KVService::getInstance().set(CacheKey::ServerNextBackupTime, timeText) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Cache::KVService::getInstance().set failed next_backup_time value: '%s'",
                          timeText.c_str());
    }
    const std::string offsetText = std::to_string(earliestOffset);
    if (Cache::KVService::getInstance().set(CacheKey::NextBackupTimeOffset, offsetText) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Cache::KVService::getInstance().set failed to set next_backup_time_offset: '%s'",
                          offsetText.c_str());
    }
}

// Leaves `value` untouched both when there is no record (returns 0) and when the text is not a
// JSON object (returns -1). Callers therefore pass in an empty object and can use it in either
// case.
int getNextBackupInfoLocked(Json::Value& value) ORVIK_REQUIRES(recordMutex())
{
    std::string text;
    if (Cache::KVService::getInstance().get(CacheKey::TaskNextBackupInfo, text) != 0) {
        // A failed read is handled like an empty entry: no task has a stored time yet.
        text.clear();
    }
    if (text.empty()) {
        PERENNA_LOG_INFO(kComponent, "next_backup_str is empty, no schedule task");
        return 0;
    }
    Json::Value parsed;
    if (!tryParseJson(text, parsed) || !parsed.isObject()) {
        PERENNA_LOG_ERROR(kComponent, "parse next_backup_str failed '%s'", text.c_str());
        return -1;
    }
    value = parsed;
    return 0;
}

// Recomputes one task's next time, stores it, then publishes the earliest time over the plan's
// tasks. The caller holds the record mutex from the read to the write. Tasks without a schedule,
// or with one that is not time-based, return 0 and leave the record as it was.
int updateNextBackupTimeLocked(const BackupPlan& plan, const BackupPlanTask& task) ORVIK_REQUIRES(recordMutex())
{
    Json::Value record(Json::objectValue);
    // The result is not needed: an unreadable record leaves the empty object in place, and the
    // write below then replaces the bad text.
    getNextBackupInfoLocked(record);
    if (!record.isObject()) {
        record = Json::Value(Json::objectValue);
    }
    if (task.sched_content.empty()) {
        return 0;
    }
    Schedule schedule;
    try {
        schedule = Schedule::parse(task.sched_content, plan.backup_window);
    } catch (const std::exception& e) {
        // Nothing has been written at this point, so the task's earlier entry survives a schedule
        // that does not parse.
        PERENNA_LOG_ERROR(kComponent, "failed to parse schedule content [%s][%s]", task.sched_content.c_str(),
                          e.what());
        return -1;
    }
    if (!ScheduleUtil::isTimeSchedule(schedule.getSettingType())) {
        return 0;
    }
    const int32_t offset = ScheduleUtil::selectTimeOffset(plan.time_offset, agentbackuputils::getLocalTimeOffset(),
                                                          plan.use_controller_timezone);
    const int64_t now = orvik::threads::wallClockSeconds();
    // Without a stored entry the schedule gets 0 as the previous time and the current offset as
    // the previous one, so no offset change is seen for a new task.
    int64_t previousNext = 0;
    int32_t previousOffset = offset;
    // Lookups go through a const reference because the non-const operator[] would insert a null
    // member for an unknown task, which would then be stored. It still sees the changes made to
    // `record` below.
    const Json::Value& stored = record;
    const Json::Value& member = stored[task.uuid];
    if (member.isObject()) {
        // The type is checked first because asInt64 throws on a text or an object.
        previousNext = member.get("next_backup_time", 0).isIntegral() ? member["next_backup_time"].asInt64() : 0;
        if (member.get("next_backup_time_offset", 0).isIntegral()) {
            previousOffset = member["next_backup_time_offset"].asInt();
        }
    }
    const int64_t next =
        schedule.getNextBackupTime(now, offset, previousOffset, previousNext, plan.use_controller_timezone, true,
                                   BackupDataManager::getInstance().getTimeOffset());
    PERENNA_LOG_INFO(kComponent, "task '%s' next backup time in current timezone: '%s', timestamp %lld",
                     task.uuid.c_str(), ScheduleUtil::formatTime(next, kTimeFormat).c_str(),
                     static_cast<long long>(next));
    // Here the inserting operator[] is wanted: it creates the entry of a task that had none.
    record[task.uuid]["next_backup_time_offset"] = offset;
    record[task.uuid]["next_backup_time"] = static_cast<Json::Int64>(next);
    writeRecord(record);

    // The search starts from the time just computed and visits the plan's tasks only, so leftover
    // entries of other tasks don't count. With a new time of 1000 and stored times of 900 and
    // 1200, 900 is published together with the offset of its own entry.
    int64_t earliest = next;
    int32_t earliestOffset = offset;
    for (const auto& [uuid, other] : plan.tasks) {
        const Json::Value& entry = stored[uuid];
        if (!entry.isObject() || !entry["next_backup_time"].isIntegral()) {
            continue;
        }
        // On a tie the candidate found first keeps its offset.
        if (entry["next_backup_time"].asInt64() < earliest) {
            earliest = entry["next_backup_time"].asInt64();
            earliestOffset =
                entry.get("next_backup_time_offset", 0).isIntegral() ? entry["next_backup_time_offset"].asInt() : 0;
        }
    }
    publishEarliest(earliest, earliestOffset);
    return 0;
}

} // namespace

int getNextBackupInfo(Json::Value& value)
{
    orvik::threads::MutexLock lock(recordMutex());
    return getNextBackupInfoLocked(value);
}

// Takes the mutex for a single task; the refresh functions already hold it and call the locked
// variant directly.
int updateNextBackupTime(const BackupPlan& plan, const BackupPlanTask& task)
{
    orvik::threads::MutexLock lock(recordMutex());
    return updateNextBackupTimeLocked(plan, task);
}

// Brings the record in line with the plan in the database: computes the missing times, or all of
// them with `force`, then removes entries whose task is gone or no longer has a time schedule.
int refreshNextBackupTime(bool force)
{
    BackupPlan plan;
    if (SystemDB::getBackupPlan(plan) != 0) {
        PERENNA_LOG_ERROR(kComponent, "get backup policies from db failed");
        return -1;
    }
    // Held to the end, so no other update can slip in between the recomputation and the final
    // write, which would overwrite it.
    orvik::threads::MutexLock lock(recordMutex());
    Json::Value record(Json::objectValue);
    if (getNextBackupInfoLocked(record) != 0) {
        PERENNA_LOG_ERROR(kComponent, "get next_backup_info failed");
        return -1;
    }
    std::set<std::string> timeTasks;
    for (const auto& [uuid, task] : plan.tasks) {
        // An invalid content ends the refresh with the schedule's exception; the caller handles it.
        const Schedule schedule = Schedule::parse(task.sched_content, plan.backup_window);
        if (task.sched_content.empty() || !ScheduleUtil::isTimeSchedule(schedule.getSettingType())) {
            continue;
        }
        timeTasks.insert(task.uuid);
        // `record` is the state from before the loop, so without `force` a task that already has
        // an entry keeps its time.
        if (force || !record.isMember(task.uuid)) {
            updateNextBackupTimeLocked(plan, task);
        }
    }
    // The updates above wrote their own copies to the cache, so this one is stale; writing it back
    // without reading again would lose the new times.
    record = Json::Value(Json::objectValue);
    if (getNextBackupInfoLocked(record) != 0) {
        PERENNA_LOG_ERROR(kComponent, "get next_backup_info failed");
        return -1;
    }
    if (!record.isObject()) {
        record = Json::Value(Json::objectValue);
    }
    // getMemberNames returns a separate list, so members can be removed while looping over it.
    for (const std::string& name : record.getMemberNames()) {
        if (timeTasks.count(name) == 0) {
            record.removeMember(name);
        }
    }
    writeRecord(record);
    // Publishing happens only after a time has been computed, so when no time task is left the old
    // earliest time has to be cleared here.
    if (record.empty()) {
        BackupDataManager::getInstance().setNextBackupTime(0, 0);
        Cache::KVService::getInstance().set(CacheKey::ServerNextBackupTime, "0");
        Cache::KVService::getInstance().set(CacheKey::NextBackupTimeOffset, "0");
    }
    return 0;
}

// Recomputes every task of the plan held by BackupDataManager, without removing old entries. A
// schedule that does not parse is logged by the update and does not stop the remaining tasks, and
// the result is still 0.
int refreshAllNextBackupTimes()
{
    BackupPlan plan;
    if (BackupDataManager::getInstance().getBackupPlan(plan) != 0) {
        return -1;
    }
    orvik::threads::MutexLock lock(recordMutex());
    for (const auto& [uuid, task] : plan.tasks) {
        updateNextBackupTimeLocked(plan, task);
    }
    return 0;
}

} // namespace ControlUtility
