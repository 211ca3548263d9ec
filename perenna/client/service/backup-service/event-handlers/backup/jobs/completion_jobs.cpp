/*
 * Closes a backup run by correcting the bootable mark in the stored snapshot record and then
 * judging how complete the backup is. The judgement folds the intervals of the disks into one
 * VolumeOutcome and weighs it against the source type and chosen volumes of the task. A total
 * failure is ruled out first, then the databases are checked, and missing volumes come last. A
 * failed or partial result is returned directly, without handleNext, so a job behind it in the
 * chain would not run.
 */
#include "completion_jobs.h"

#include <agent-backup-utils/platform/linux/disk-util.h>

#include <set>
#include <string>

#include "db-backup/db-backup.h"
#include "job_support.h"
#include "perenna-client/base/component_log.h"
#include "platform/linux/utilities.h"
#include "services/client-log-service.h"

namespace {

using JobSupport::kComponent;
constexpr int32_t kIntervalSnapshot = 1;
constexpr int32_t kIntervalDisk = 2;
constexpr int32_t kIntervalErrorSkip = 4;
constexpr int32_t kIntervalSkip = 5;
constexpr int32_t kSourceBareMetal = 1;
constexpr int32_t kSourceSystemVolumes = 2;
constexpr int32_t kSourceCustomVolumes = 3;
constexpr int kLogDatabaseExcluded = 7146;

// Intervals whose volume was backed up or tried: snapshot, disk, file and failed ones.
bool isCountedVolumeType(int32_t type)
{
    return type >= kIntervalSnapshot && type <= kIntervalErrorSkip;
}

// The flags start pessimistic for allVolumeFailed and optimistic for the others, so a snapshot
// without disks or intervals is judged as a total failure.
struct VolumeOutcome {
    bool allVolumeFailed = true;
    bool hasFailVolume = false;
    bool systemVolumeExcluded = false;
    std::set<std::string> backedUpMountPaths;
};

// Goes through the intervals once and only collects facts; the caller decides what they mean. With
// intervals of types 1 and 4, allVolumeFailed becomes false and hasFailVolume true, which the
// caller turns into JOB_PARTIAL_SUCCESS.
VolumeOutcome judgeVolumes(const SnapshotInfo& snapshot)
{
    VolumeOutcome outcome;
    for (const DiskImage& disk : snapshot.disk_images) {
        for (const DiskInterval& interval : disk.intervals) {
            if (isCountedVolumeType(interval.type) && !interval.mount_path.empty()) {
                outcome.backedUpMountPaths.insert(interval.mount_path);
            }
            // One snapshot or disk interval is enough to rule out a total failure, whatever the
            // other intervals say.
            if (interval.type == kIntervalSnapshot || interval.type == kIntervalDisk) {
                outcome.allVolumeFailed = false;
            }
            if (interval.type == kIntervalErrorSkip) {
                outcome.hasFailVolume = true;
            }
            if (interval.type == kIntervalSkip && agentbackuputils::isSystemPath(interval.mount_path)) {
                outcome.systemVolumeExcluded = true;
            }
        }
    }
    return outcome;
}

// JOB_PASSED when the databases were backed up, JOB_PARTIAL_SUCCESS when some were not, JOB_FAILED when the record
// could not be stored.
JobOutcome judgeDatabases(BackupContext* context, const BackupRestoreEvent& event)
{
    bool partial = DBBackup::isDatabasePartialOrFailed();
    SnapshotInfo snapshot = context->getSnapshotInfo();
    std::string names;
    if (DBBackup::findDeletedDatabases(snapshot, names)) {
        // The record is stored before the exclusion is logged, so a failed store ends the job
        // without telling the server about the databases.
        if (context->setSnapshotInfo(snapshot, true) < 0) {
            return JobSupport::storeFailed(context, "Failed to update snapshot info");
        }
        PERENNA_LOG_WARNING(kComponent, "DB file not in backup, so set backup status as partial: %s", names.c_str());
        Json::Value params;
        params["db_names"] = names;
        ClientLogService::getInstance().insertRunningTaskLog(kLogDatabaseExcluded, params, event, true, true);
        partial = true;
    }
    if (partial) {
        PERENNA_LOG_INFO(kComponent, "db cause partial success");
        return JOB_PARTIAL_SUCCESS;
    }
    return JOB_PASSED;
}

} // namespace

JobOutcome UpdateDeviceSpecBootableJob::handle(BackupContext* context)
{
    PERENNA_LOG_INFO(kComponent, "UpdateDeviceSpecBootableJob");
    SnapshotInfo snapshot = context->getSnapshotInfo();
    bool anyUpload = false;
    for (const DiskImage& disk : snapshot.disk_images) {
        anyUpload = anyUpload || disk.need_upload;
    }
    // The order of the conditions matters: the flag is recomputed only when a disk is to be
    // uploaded, and the record is written only when updateBootableFlag returns true.
    if (anyUpload && updateBootableFlag(snapshot) && context->setSnapshotInfo(snapshot, true) < 0) {
        return JobSupport::storeFailed(context, "Failed to update snapshot info");
    }
    return handleNext(context);
}

JobOutcome CheckPartialSuccessJob::handle(BackupContext* context)
{
    PERENNA_LOG_INFO(kComponent, "CheckPartialSuccessJob");
    const VolumeOutcome volumes = judgeVolumes(context->getSnapshotInfo());
    const BackupRestoreEvent event = context->getEvent();
    const BackupPlan plan = context->getPolicy();
    const auto found = plan.tasks.find(event.task_uuid);
    // A task missing from the plan has no source type and no custom volumes.
    const int32_t sourceType = found != plan.tasks.end() ? found->second.source_type : 0;
    bool missCustomeVolume = false;
    if (sourceType == kSourceCustomVolumes) {
        // Paths are compared as exact strings. If "/" and "/data" were chosen and "/data" has a
        // type 5 interval, "/data" is not in the set and missCustomeVolume becomes true. A chosen
        // volume of type 4 is in the set, but hasFailVolume already makes that run partial.
        for (const std::string& volume : found->second.custom_volume) {
            if (volumes.backedUpMountPaths.count(volume) == 0) {
                missCustomeVolume = true;
                break;
            }
        }
    }
    PERENNA_LOG_INFO(kComponent,
                     "in backup routine, all_volume_failed: '%d', has_fail_volume '%d', miss_custome_volume '%d', "
                     "system_volume_excluded '%d'",
                     volumes.allVolumeFailed, volumes.hasFailVolume, missCustomeVolume, volumes.systemVolumeExcluded);
    // Must come before the partial checks: a run that saved no volume would otherwise end as a
    // partial success.
    if (volumes.allVolumeFailed) {
        PERENNA_LOG_ERROR(kComponent, "all volumes failed in this backup");
        return JOB_FAILED;
    }
    if (plan.isDBBackupEnabled(event.task_uuid)) {
        // JOB_PASSED falls through to the volume checks; a partial or failed database result
        // already settles the outcome.
        if (const JobOutcome judged = judgeDatabases(context, event); judged != JOB_PASSED) {
            return judged;
        }
    }
    const bool systemBackup = sourceType == kSourceBareMetal || sourceType == kSourceSystemVolumes;
    // A skipped system path counts against source types 1 and 2. For a custom source it matters
    // only when the path was itself chosen, which missCustomeVolume covers.
    if (volumes.hasFailVolume || missCustomeVolume || (volumes.systemVolumeExcluded && systemBackup)) {
        return JOB_PARTIAL_SUCCESS;
    }
    return handleNext(context);
}
