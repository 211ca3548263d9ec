/*
 * Gives the backup version a snapshot to work from. The handler gives the event a data id, then
 * looks for an error-free snapshot row of the version: a compatible one is remapped, an
 * incompatible one is given up through retakeSnapshot, and without a row takeSnapshot makes a new
 * one. Taking one nests the work: pre-script, database begin hook, snapshot tool, database end
 * hook, saving, post-script. Failures inside that nest are held in flags instead of returned at
 * once, so that the closing steps still run.
 */
#include "db-backup/db-backup.h"

#include <agent-backup-utils/platform/linux/snapshot-driver.h>

#include <string>
#include <vector>

#include "helper/version_helper.h"
#include "job_support.h"
#include "perenna-client/base/component_log.h"
#include "platform/script-runner.h"
#include "services/client-log-service.h"
#include "snapshot-step/snapshot_util.h"
#include "snapshot_jobs.h"
#include "snapshot_retake.h"
#include "state/backup_data_manager.h"
#include "system-db/system_db.h"
#include "utils/random_string.h"

namespace {

constexpr const char* kComponent = "running_task_backup";
// Passed to retakeSnapshot, this and the next constant select the error handler for the reason the
// snapshot is given up.
constexpr int kSnapshotMissingHandler = 2;
constexpr int kAgentVersionIncompatibleHandler = 4;
constexpr int32_t kTriggerByEvent = 2;
constexpr int kStatusTakingSnapshot = 0x3002;

void queueLog(int id, const Json::Value& params, const BackupRestoreEvent& event)
{
    ClientLogService::getInstance().insertRunningTaskLog(id, params, event, true, true);
}

void insertBackupStartLog(const BackupRestoreEvent& event)
{
    Json::Value params;
    params["trigger_type"] = event.trigger_type;
    params["trigger_event"] = event.trigger_event;
    queueLog(event.trigger_type == kTriggerByEvent ? 1115 : 1101, params, event);
}

// The first usable row of the backup version in list order; an empty record when there is none.
SnapshotInfo findUsableSnapshot(const std::vector<SnapshotInfo>& rows, const std::string& versionUuid)
{
    for (const SnapshotInfo& row : rows) {
        if (row.version_uuid == versionUuid && row.error == 0) {
            return row;
        }
    }
    return SnapshotInfo();
}

// A check or remap that the service's stop ended leaves the snapshot as it is: the backup goes on from it at the next
// start.
JobOutcome remapSnapshot(BackupContext* context, SnapshotInfo& snapshot, const BackupRestoreEvent& event)
{
    PERENNA_LOG_INFO(kComponent, ".-remapSnapshot");
    switch (SnapshotUtil::needBackup(snapshot)) {
    case SnapshotUtil::Need::EndedByStop:
        return JOB_SERVICE_STOPPING;
    case SnapshotUtil::Need::Nothing:
        PERENNA_LOG_INFO(kComponent, "no volume / internal need to backup");
        return JOB_FAILED;
    case SnapshotUtil::Need::Backup:
        break;
    }
    std::string missingVolume;
    const int remapped = SnapshotUtil::remapSnapshot(context, snapshot, missingVolume);
    // Tested before the failure branch, so that a stop never leads to the snapshot being given up
    // and retaken.
    if (remapped == SnapshotUtil::kEndedByStop) {
        return JOB_SERVICE_STOPPING;
    }
    if (remapped < 0) {
        PERENNA_LOG_ERROR(kComponent, "BackupHandler: remapSnapshot failed");
        Json::Value params;
        params["volume_name"] = missingVolume;
        queueLog(7021, params, event);
        return retakeSnapshot(context, snapshot, event, kSnapshotMissingHandler);
    }
    PERENNA_LOG_INFO(kComponent, ".-remapSnapshot done");
    if (context->setSnapshotInfo(snapshot, true) < 0) {
        return JobSupport::storeFailed(context, "failed to set snapshot info in database");
    }
    // The event now carries the snapshot id the handler put in it; stored, it lets the rotation
    // jobs spare this row.
    if (context->setEvent(event, true) < 0) {
        return JobSupport::storeFailed(context, "failed to set event info in database");
    }
    return JOB_PASSED;
}

// The plan's script of one side, run, uploaded and cleaned up; the runner stays for its states.
template <typename Runner> Runner runScript(BackupContext* context, const BackupPlan& plan, const char* side)
{
    Runner runner(plan);
    PERENNA_LOG_INFO(kComponent, "%s-script start", side);
    runner.run(context);
    PERENNA_LOG_INFO(kComponent, "%s-script end", side);
    // The output files are removed only after the upload, which needs them.
    runner.uploadScriptResult(*context);
    runner.removeOutputFiles(context->getEvent().task_uuid);
    return runner;
}

// A stop with reason 0 counts as the service's own, the same rule RunPipelineJob applies; a stop
// for any other reason does not.
bool stoppedByTheService()
{
    BackupDataManager& manager = BackupDataManager::getInstance();
    const int reason = manager.getStopReason();
    return manager.isStopRequested() && (reason == 0 || reason == kStopReasonServiceStop);
}

// The outcome a script's state gives the job: 1 failed, 2 stopped by the service.
JobOutcome scriptOutcome(int state)
{
    switch (state) {
    case 1:
        return JOB_FAILED;
    case 2:
        return JOB_SERVICE_STOPPING;
    default:
        return JOB_PASSED;
    }
}

// The snapshot of the machine with the database records of the begin hook; false when the snapshot tool failed.
bool runSnapshot(BackupContext* context, const BackupRestoreEvent& event, SnapshotInfo& database,
                 SnapshotInfo& snapshot, snapshot::RunSnapshotResponse& response)
{
    Json::Value params;
    params["id"] = static_cast<Json::Int>(event.id);
    params["running_task_id"] = static_cast<Json::Int>(event.running_task_id);
    params["result_uuid"] = event.result_uuid;
    queueLog(7001, params, event);
    BackupDataManager::getInstance().setStatus(kStatusTakingSnapshot, Json::Value());
    PERENNA_LOG_INFO(kComponent, ".-runSnapshot");
    bool endedByStop = false;
    response = SnapshotUtil::runSnapshot(context, &database, &endedByStop);
    if (!response.success()) {
        // A stop during the snapshot gives no ERROR line but still returns false; takeSnapshot
        // tells the two apart through stoppedByTheService.
        if (!endedByStop) {
            PERENNA_LOG_ERROR(kComponent, "BackupHandler: snapshot failed");
        }
        return false;
    }
    PERENNA_LOG_INFO(kComponent, ".-runSnapshot done");
    snapshot = SnapshotInfo::fromAny(response.snapshot_info());
    // The record is built anew from the tool's response, so what the begin hook gathered has to be
    // copied into it.
    snapshot.mssql_info = database.mssql_info;
    snapshot.mssql_meta = database.mssql_meta;
    snapshot.oracle_meta = database.oracle_meta;
    snapshot.oracle_info = database.oracle_info;
    // The creation time is known only once the snapshot exists, so the databases' backup time is
    // filled in here. A null record belongs to no database backup and stays null.
    for (Json::Value* meta : {&snapshot.mssql_meta, &snapshot.oracle_meta}) {
        if (!meta->isNull()) {
            (*meta)["backup_time"] = static_cast<Json::UInt>(snapshot.create_time);
        }
    }
    return true;
}

// The database end hook over the snapshot's record, the databases dropped since the begin hook taken out of it;
// Failed only when a required database backup failed.
DBBackup::Step endDatabaseBackup(BackupRestoreEvent& event, SnapshotInfo& snapshot, bool required)
{
    DBBackup::Step result = DBBackup::endDatabaseBackup(event, snapshot, required);
    // A failure of an optional database backup is turned into Done, so the caller goes on;
    // EndedByStop passes through unchanged.
    if (result == DBBackup::Step::Failed && !required) {
        result = DBBackup::Step::Done;
    }
    if (result == DBBackup::Step::Failed) {
        PERENNA_LOG_ERROR(kComponent, "db backup is required success but failed.");
    }
    std::string dropped;
    // Runs whatever the hook's result was, so the record the caller goes on with no longer lists
    // the dropped databases.
    if (DBBackup::findDeletedDatabases(snapshot, dropped)) {
        PERENNA_LOG_INFO(kComponent, "DB file not in backup, remove database from snapshot info: %s", dropped.c_str());
        Json::Value params;
        params["db_names"] = dropped;
        queueLog(7145, params, event);
    }
    return result;
}

// Takes a new snapshot between the pre- and post-script; once the pre-script passed, the post-script always runs, and
// the end hook unless the stop ended the begin hook. JOB_PASSED when the snapshot was recorded.
JobOutcome takeSnapshot(BackupContext* context, BackupRestoreEvent& event)
{
    insertBackupStartLog(event);
    const BackupPlan plan = context->getPolicy();
    if (plan.tasks.find(event.task_uuid) == plan.tasks.end()) {
        PERENNA_LOG_ERROR(kComponent, "task %s is not exists", event.task_uuid.c_str());
        return JOB_FAILED;
    }
    // Nothing has been opened yet, so a pre-script that failed or was stopped may return at once,
    // without the post-script.
    if (const JobOutcome pre = scriptOutcome(runScript<PreScriptRunner>(context, plan, "pre").getRunState());
        pre != JOB_PASSED) {
        return pre;
    }

    const bool withDatabases = plan.isDBBackupEnabled(event.task_uuid);
    const bool required = plan.isLogsProcessingEnabled();
    SnapshotInfo database;
    bool dbOk = true;
    const DBBackup::Step begun =
        withDatabases ? DBBackup::beginDatabaseBackup(event, database, required) : DBBackup::Step::Done;
    // An optional database backup that failed to begin leaves dbOk true, and the snapshot is taken
    // all the same.
    if (begun == DBBackup::Step::Failed && required) {
        PERENNA_LOG_ERROR(kComponent, "db backup is required success but failed.");
        dbOk = false;
    }
    // Nothing went into backup mode, and no snapshot is taken after the stop.
    bool endedByStop = begun == DBBackup::Step::EndedByStop;

    SnapshotInfo snapshot;
    snapshot::RunSnapshotResponse response;
    const bool skipped = !dbOk || endedByStop;
    bool failed = false;
    if (!dbOk) {
        PERENNA_LOG_INFO(kComponent, ".-runSnapshot skipped due to db backup failure");
    }
    if (skipped) {
        // With no snapshot taken, the begin hook's record stands in for it, so that the end hook
        // still has the databases to close.
        snapshot = database;
    } else {
        failed = !runSnapshot(context, event, database, snapshot, response);
    }
    // The end hook also follows a failed snapshot or a failed required begin. For example, a
    // required begin that fails skips the snapshot, runs the end hook and the post-script, and
    // ends as JOB_FAILED because dbOk stays false.
    if (withDatabases && !endedByStop) {
        const DBBackup::Step ended = endDatabaseBackup(event, snapshot, required);
        dbOk = dbOk && ended != DBBackup::Step::Failed;
        endedByStop = ended == DBBackup::Step::EndedByStop;
    }
    // Database information without a single entry is set to null before the record is saved.
    if (!hasDbs(snapshot.oracle_info)) {
        snapshot.oracle_info = Json::Value();
    }
    if (!hasInstances(snapshot.mssql_info)) {
        snapshot.mssql_info = Json::Value();
    }
    // Only a snapshot really taken is saved. A failed save sets the flag instead of returning,
    // because the post-script still has to run.
    if (!failed && !skipped && SnapshotUtil::saveSnapshotInfo(context, snapshot, response.duration()) < 0) {
        JobSupport::storeFailed(context, "Failed to add snapshot info");
        failed = true;
    }

    // A post-script that failed or was stopped decides the outcome, even when the snapshot itself
    // succeeded.
    if (const JobOutcome post = scriptOutcome(runScript<PostScriptRunner>(context, plan, "post").getErrorState());
        post != JOB_PASSED) {
        return post;
    }
    // A snapshot that failed while the service was stopping is reported as a stop and not as a
    // failed backup. The end hook cut short by the stop counts the same, even with a good
    // snapshot.
    if ((failed && stoppedByTheService()) || endedByStop) {
        PERENNA_LOG_INFO(kComponent, "snapshot ended by a service stop, return backup event");
        return JOB_SERVICE_STOPPING;
    }
    return failed || !dbOk ? JOB_FAILED : JOB_PASSED;
}

} // namespace

JobOutcome PrepareSnapshotJob::handle(BackupContext* context)
{
    BackupRestoreEvent event = context->getEvent();
    PERENNA_LOG_INFO(kComponent, "Prepare snapshot job");
    // Checked before the event is touched, so that a retry starts from an unchanged event.
    if (!agentbackuputils::SnapshotDriver::getInstance().isDriverChecked()) {
        PERENNA_LOG_INFO(kComponent, "Driver is not checked, retry");
        return JOB_RETRY_SOON;
    }
    // Generated once and stored before any snapshot work: a later run of the same event finds it
    // and keeps it.
    if (event.data_uuid.empty()) {
        event.data_uuid = generateUuidString();
        if (event.data_uuid.empty()) {
            PERENNA_LOG_ERROR(kComponent, "Failed to generate data uuid");
            return JOB_FAILED;
        }
    }
    if (context->setEvent(event, true) < 0) {
        return JobSupport::storeFailed(context, "failed to set event info in database");
    }
    std::vector<SnapshotInfo> rows;
    if (SystemDB::getSnapshotList(event.main_account_id, rows) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get snapshot list");
        return JOB_FAILED;
    }
    SnapshotInfo snapshot = findUsableSnapshot(rows, event.version_uuid);
    if (snapshot.id != 0) {
        // Set before the compatibility check, so that both the retake and the remap pass on an
        // event that names this snapshot.
        event.snapshot_id = static_cast<int64_t>(snapshot.id);
        if (!VersionHelper::isCompatibleBackupVersion(snapshot.agent_version)) {
            PERENNA_LOG_INFO(kComponent, "previous progress is from incompatible agent '%s', retake snapshot",
                             snapshot.agent_version.c_str());
            Json::Value params;
            params["agent_version"] = snapshot.agent_version;
            queueLog(7154, params, event);
            return retakeSnapshot(context, snapshot, event, kAgentVersionIncompatibleHandler);
        }
        if (const JobOutcome result = remapSnapshot(context, snapshot, event); result != JOB_PASSED) {
            return result;
        }
    } else if (const JobOutcome result = takeSnapshot(context, event); result != JOB_PASSED) {
        return result;
    }
    PERENNA_LOG_INFO(kComponent, ".-Prepare snapshot job success");
    return handleNext(context);
}
