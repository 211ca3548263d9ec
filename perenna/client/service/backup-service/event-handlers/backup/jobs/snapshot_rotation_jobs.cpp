/*
 * Clears out snapshots older than the oldest one the server still names as a base. Two jobs work
 * out the same list from the stored rows with rowsToRotate: RotateSnapshotJob deletes the
 * snapshots, RotateSnapshotDBJob then removes the rows. The deletion has to come first, because
 * the rows are the only record from which the list is made.
 */
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "perenna-client/base/component_log.h"
#include "records/snapshot_info.h"
#include "snapshot_jobs.h"
#include "system-db/system_db.h"
#include "utility/control_utility.h"

namespace {

constexpr const char* kComponent = "running_task_backup";

// The rows older than the oldest snapshot still serving as a base, other than the event's own; false (logged) when
// the rows cannot be read.
bool rowsToRotate(const BackupRestoreEvent& event, std::vector<SnapshotInfo>& rows)
{
    std::vector<SnapshotInfo> all;
    if (SystemDB::getSnapshotList(event.main_account_id, all) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get snapshots from DB with task id '%s'", event.task_uuid.c_str());
        return false;
    }
    std::map<std::string, int64_t> idOfVersion;
    for (const SnapshotInfo& row : all) {
        // Maps a version to its row id; when several rows share a version, the last in list order
        // wins.
        idOfVersion[row.version_uuid] = static_cast<int64_t>(row.id);
    }
    // Starts at the maximum, so when no base matches a row, every row but the event's own is
    // listed. With rows 3, 5, 8 and 9, own row 9 and bases at 5 and 8, the cut-off is 5 and only
    // row 3 goes; without bases, 3, 5 and 8 go.
    int64_t cutOff = std::numeric_limits<int64_t>::max();
    if (event.base_objects.isObject()) {
        for (const Json::Value& base : event.base_objects) {
            const Json::Value& version = base.isObject() ? base["target_version_uuid"] : Json::Value::nullSingleton();
            const auto found = idOfVersion.find(version.isString() ? version.asString() : std::string());
            // A base whose version has no row here does not move the cut-off.
            if (found != idOfVersion.end() && found->second < cutOff) {
                cutOff = found->second;
            }
        }
    }
    for (SnapshotInfo& row : all) {
        const auto id = static_cast<int64_t>(row.id);
        // The base at the cut-off itself is kept, as the comparison is strict.
        if (id < cutOff && id != event.snapshot_id) {
            rows.push_back(std::move(row));
        }
    }
    return true;
}

} // namespace

JobOutcome RotateSnapshotJob::handle(BackupContext* context)
{
    PERENNA_LOG_INFO(kComponent, "Rotate snapshot job");
    std::vector<SnapshotInfo> rows;
    if (!rowsToRotate(context->getEvent(), rows)) {
        return JOB_FAILED;
    }
    for (const SnapshotInfo& row : rows) {
        PERENNA_LOG_INFO(kComponent, "Cleanup snapshot '%lld'", static_cast<long long>(row.id));
        ControlUtility::deleteMarkedSnapshots(row);
    }
    return handleNext(context);
}

JobOutcome RotateSnapshotDBJob::handle(BackupContext* context)
{
    PERENNA_LOG_INFO(kComponent, "Rotate snapshot DB job");
    std::vector<SnapshotInfo> rows;
    if (!rowsToRotate(context->getEvent(), rows)) {
        return JOB_FAILED;
    }
    for (const SnapshotInfo& row : rows) {
        PERENNA_LOG_INFO(kComponent, "Remove snapshot record in DB with snapshot id '%lld'",
                         static_cast<long long>(row.id));
        SystemDB::removeSnapshot(static_cast<int64_t>(row.id));
    }
    return handleNext(context);
}
