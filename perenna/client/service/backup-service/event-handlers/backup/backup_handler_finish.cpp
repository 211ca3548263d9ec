// The finish report of a backup: the request, its attempts against the management server and what the answer's
// status word leaves behind locally.
#include "db-backup/db-backup.h"
#include "event-handlers/backup/backup_handler.h"
#include "event-handlers/backup/jobs/job_support.h"
#include "orvik/exception/exception"
#include "orvik/threads/wait_clock.h"
#include "orvik/utility"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/errors.h"
#include "queues/backup_restore_event_list.h"
#include "records/json_text.h"
#include "services/client-log-service.h"
#include "state/backup_data_manager.h"
#include "state/failure_run.h"
#include "utility/control_utility.h"
#include "utility/notification_helper.h"

namespace {

constexpr const char* kComponent = "running_task_backup";
constexpr int kBackupEvent = 1;
// Applies to the finish call alone; the device specification that goes first for a partial success
// is sent before this timeout is set.
constexpr int kFinishTimeoutSeconds = 720;
constexpr int kRetryPauseSeconds = 2;
constexpr int kTimeSkewErrorCode = 17;
constexpr int kVersionTooLowErrorCode = 6;

// "client_status" of the finish request.
constexpr int kClientSucceeded = 2;
constexpr int kClientPartial = 3;
constexpr int kClientFailed = 4;
constexpr int kClientCancelled = 5;

// A refused job is reported as failed, since the request has no status of its own for it. Every
// outcome without a case goes out as succeeded, so a new JobOutcome value that is no success needs
// its own case here.
int clientStatusOf(JobOutcome outcome)
{
    switch (outcome) {
    case JOB_REFUSED:
    case JOB_FAILED:
        return kClientFailed;
    case JOB_CANCELLED:
        return kClientCancelled;
    case JOB_PARTIAL_SUCCESS:
        return kClientPartial;
    default:
        return kClientSucceeded;
    }
}

// Any integer is an answer: beyond the range of an int it is no word either, and must not throw.
std::string statusWordOf(const Json::Value& answer)
{
    // An answer without these members yields a null value, which is no int and so ends as 0 and
    // the empty word.
    const Json::Value& status = answer["data"]["backup_status"];
    return backupStatusWord(status.isInt() ? status.asInt() : 0);
}

} // namespace

// Turns the server's number into the word kept as the snapshot's status, for example 3 into
// "partial_success". Numbers outside 2 to 5 give an empty word, which callers must expect: it is
// logged and notified as a result that is not complete.
std::string backupStatusWord(int status)
{
    switch (status) {
    case 2:
        return "complete";
    case 3:
        return "partial_success";
    case 4:
        return "error";
    case 5:
        return "cancel";
    default:
        return "";
    }
}

namespace {

// A backup the agent reported failed or cancelled never becomes a base, whatever the server answered: its own word
// stands where the server's would make it one.
std::string agreedStatusWord(int clientStatus, const std::string& serverWord)
{
    // For a backup reported as succeeded or partial the server decides alone, even if its word is
    // "error" or empty.
    if (clientStatus != kClientFailed && clientStatus != kClientCancelled) {
        return serverWord;
    }
    // Words that make no base are kept as they came: a backup reported as failed (4) and answered
    // with "cancel" stays "cancel". Only "complete" and "partial_success" are overruled, so one
    // reported as cancelled (5) and answered with "complete" becomes "cancel".
    if (serverWord != "complete" && serverWord != "partial_success") {
        return serverWord;
    }
    const std::string ownWord = clientStatus == kClientFailed ? "error" : "cancel";
    PERENNA_LOG_WARNING(kComponent, "Server answered backup status '%s' to a backup reported as '%s', keep '%s'",
                        serverWord.c_str(), clientStatus == kClientFailed ? "failed" : "cancelled", ownWord.c_str());
    return ownWord;
}

// The empty word of an unknown server status shares 1104 with "error", so a result that can't be
// read is never logged as a success.
int runningTaskLogOf(const std::string& status)
{
    if (status == "complete") {
        return 1102;
    }
    if (status == "partial_success") {
        return 1108;
    }
    if (status == "cancel") {
        return 1103;
    }
    return 1104;
}

// Counts the failure first, because the run's count decides whether the next attempt is logged. A
// stop isn't looked for during the pause, so callers check for one before they come here.
void pauseAfterFailure(FailureRun& failures)
{
    failures.add(orvik::threads::waitClockNow());
    orvik::sleep(kRetryPauseSeconds);
}

// Builds the detail that goes with a status, for 17: {"error": {"code": 17}}.
Json::Value errorCodeDetail(int code)
{
    Json::Value detail;
    detail["error"]["code"] = code;
    return detail;
}

} // namespace

// An event without a running task has nothing to report and counts as done without error. If the
// request can't be built, the caller is told to retry and nothing is recorded as sent. The record
// is made before the first attempt, so it exists even when sending then fails.
int BackupHandler::reportBackupFinish(JobOutcome outcome, BackupRestoreEvent& event)
{
    if (event.running_task_id == 0) {
        return ABORT_REASON_NONE;
    }
    Json::Value request;
    if (!buildBackupFinishRequest(outcome, request)) {
        return ABORT_REASON_RETRY;
    }
    recordFinishSent(event, request);
    return sendFinishReport(request);
}

// Sends one unchanged request until an attempt gets a final result. Time skew and retryable HTTP
// errors go round the loop again; everything else returns from its handler. ABORT_REASON_NONE
// means that an outcome was recorded locally, ABORT_REASON_RETRY leaves the report for a later
// run, and ABORT_REASON_DONE gives it up.
int BackupHandler::sendFinishReport(const Json::Value& request)
{
    const BackupRestoreEvent event = _context->getEvent();
    SnapshotInfo snapshot = _context->getSnapshotInfo();
    BackupDataManager& manager = BackupDataManager::getInstance();
    bool timeSkewed = false;
    // Tried again every 2 s until the server answers: only the first failures in a row are logged.
    FailureRun failures(kComponent, "Backup finish reached the server", "tries");
    Json::Value answer;
    for (;;) {
        // Asked once per attempt, so that the quiet flag of the exchanges and the error line in
        // the handlers agree.
        const bool logged = failures.logsNext();
        try {
            // The handlers below run from the special to the general. The general orvik exception
            // has to stay last, or it would catch the HTTP errors too and end the loop on errors
            // that are worth another try.
            sendBackupFinish(event, snapshot, request, answer, !logged);
            break;
        } catch (const Vyre::Authentication::TimeSkew&) {
            if (logged) {
                PERENNA_LOG_ERROR(kComponent, "encounter time skew error");
            }
            // With a skewed clock a stop leads to a retry whatever its reason; the HTTP handler
            // further down does look at the reason.
            if (manager.isStopRequested()) {
                return ABORT_REASON_RETRY;
            }
            // Remembered because the status now shows idle with an error while the loop goes on; a
            // later success has to turn it back to running.
            timeSkewed = true;
            manager.setStatus(kStatusIdle, errorCodeDetail(kTimeSkewErrorCode));
            pauseAfterFailure(failures);
        } catch (const Vyre::Authentication::RoleInvalid&) {
            PERENNA_LOG_ERROR(kComponent, "role invaild");
            return ABORT_REASON_DONE;
        } catch (const orvik::exception::AccountSuspended&) {
            PERENNA_LOG_ERROR(kComponent, "account been suspend");
            return ABORT_REASON_DONE;
        } catch (const Vyre::Http::UpgradeRequired& error) {
            PERENNA_LOG_ERROR(kComponent, "agent version too low, retry backup finish later: %s", error.what());
            Json::Value detail = errorCodeDetail(kVersionTooLowErrorCode);
            // The link is added to the detail before the status is set, so that both are published
            // together.
            ControlUtility::addAgentDownloadLink(error, detail);
            manager.setStatus(kStatusIdle, detail);
            ControlUtility::logVersionIncompatibleOnce();
            return ABORT_REASON_INCOMPATIBLE_VERSION;
        } catch (const Vyre::Http::Exception& error) {
            // The stop failed nothing: the report goes again at the next start.
            if (Vyre::endedByStop(error)) {
                return ABORT_REASON_RETRY;
            }
            // An error that another try can't cure counts as a refusal. What the server holds of
            // the backup then decides between a recorded outcome and giving up.
            if (!Vyre::isRetryableError(error)) {
                return endRefusedReport(event, snapshot, request, error);
            }
            if (logged) {
                PERENNA_LOG_ERROR(kComponent, "exception: %s", error.what());
            }
            if (manager.isStopRequested()) {
                // Without a reason, or when just the service stops, the report is kept for later.
                // With any other stop reason it is given up.
                const int reason = manager.getStopReason();
                return reason == 0 || reason == kStopReasonServiceStop ? ABORT_REASON_RETRY : ABORT_REASON_DONE;
            }
            pauseAfterFailure(failures);
        } catch (const orvik::exception::Exception& error) {
            // A server that no longer knows the task, plan, device or token won't accept the
            // report later either, so this takes the refusal path. Other errors that are not HTTP
            // errors leave the loop at once and are left to a later run.
            if (saysTheTaskIsGone(error)) {
                return endRefusedReport(event, snapshot, request, error);
            }
            PERENNA_LOG_ERROR(kComponent, "exception: %s", error.what());
            return ABORT_REASON_RETRY;
        }
    }
    // Reached only through the break after a successful attempt, so the answer is filled and the
    // run of failures is over.
    failures.end(orvik::threads::waitClockNow());
    if (timeSkewed) {
        manager.setStatus(kStatusBackupRunning, Json::Value());
    }
    recordBackupFinish(event, snapshot, request, statusWordOf(answer));
    return ABORT_REASON_NONE;
}

// Shared end of an accepted report and of a refused one whose outcome the server still holds.
// Settles the status, then logs, notifies and stores it.
void BackupHandler::recordBackupFinish(const BackupRestoreEvent& event, SnapshotInfo& snapshot,
                                       const Json::Value& request, const std::string& serverWord)
{
    const std::string status = agreedStatusWord(request["client_status"].asInt(), serverWord);
    // For other event types the snapshot keeps the status it had, and the log entry and
    // notification below use that one instead of the server's word.
    if (event.event_type == kBackupEvent) {
        snapshot.status = status;
    }
    PERENNA_LOG_INFO(kComponent, "Snapshot '%lld' status is '%s'", static_cast<long long>(snapshot.id),
                     snapshot.status.c_str());
    ClientLogService::getInstance().insertRunningTaskLog(runningTaskLogOf(snapshot.status), Json::Value(), event, true,
                                                         true);
    pushResultNotification(snapshot.status);
    // An id of 0 means there is no stored snapshot to update. A failed update is logged and not
    // passed on: the server already has the result, so sending the report again would not help.
    if (snapshot.id != 0 && _context->setSnapshotInfo(snapshot, true) < 0) {
        PERENNA_LOG_ERROR(kComponent,
                          "Failed to update snapshot info, but status already on server, won't be base version in "
                          "next backup. id '%lld'",
                          static_cast<long long>(snapshot.id));
    }
}

// One attempt: a partial success first brings the server's device specification up to date. A `quiet` attempt's
// exchanges write no lines of their own.
void BackupHandler::sendBackupFinish(const BackupRestoreEvent& event, const SnapshotInfo& snapshot,
                                     const Json::Value& request, Json::Value& answer, bool quiet)
{
    Vyre::Http::SendOptions options;
    options.quiet = quiet;
    if (request["client_status"].asInt() == kClientPartial) {
        Json::Value spec;
        spec["running_task_id"] = Json::UInt64(event.running_task_id);
        spec["snapshot_info"] = snapshot.toDeviceSpecJson();
        // The same database details as in the finish request, so both exchanges tell the server
        // the same.
        spec["db_info"] = request["db_info"];
        try {
            Json::Value specAnswer;
            Vyre::ApiService::instance().uploadDeviceSpec(spec, specAnswer, options);
        } catch (const Vyre::Agent::RunningTaskNotFound&) {
            PERENNA_LOG_WARNING(kComponent, "Running task not found when update device spec while sync to "
                                            "server, skip update and continue.");
        }
    }
    options.timeout = kFinishTimeoutSeconds;
    Vyre::ApiService::instance().finishBackup(request, answer, options);
}

// Fails only when the stored connection can't be loaded, and then leaves `request` untouched.
// Everything else comes from the context as it stands now, so the job's sizes and errors must be
// in it before this call.
bool BackupHandler::buildBackupFinishRequest(JobOutcome outcome, Json::Value& request)
{
    ConnectionInfo connection;
    if (!JobSupport::loadStoredConnection(connection)) {
        return false;
    }
    const BackupRestoreEvent event = _context->getEvent();
    const ResumeInfo resume = _context->getResumeInfo();
    const int clientStatus = clientStatusOf(outcome);
    request = Json::Value(Json::objectValue);
    request["client_status"] = clientStatus;
    request["device_id"] = Json::UInt64(connection.device_id);
    request["version_uuid"] = event.version_uuid;
    request["result_uuid"] = event.result_uuid;
    request["has_full_backup"] = resume.has_full_backup;
    uint64_t transfer = 0;
    uint64_t dedup = 0;
    uint64_t networkTransferred = 0;
    _context->sumCheckpointedSizes(transfer, dedup, networkTransferred);
    request["transfer_size"] = Json::UInt64(transfer);
    request["dedup_size"] = Json::UInt64(dedup);
    request["network_transferred_size"] = Json::UInt64(networkTransferred);
    request["total_progress"] = 100.0;
    PERENNA_LOG_INFO(kComponent, "current version file info '%s'", jsonToString(resume.content).c_str());
    // Anomaly data goes only with a backup that produced something usable; a failed or cancelled
    // one carries its error instead.
    if (clientStatus == kClientSucceeded || clientStatus == kClientPartial) {
        request["anomaly_detection_data"] = buildAnomalyDetectionData(_context->getSnapshotInfo());
        PERENNA_LOG_INFO(kComponent, "AnomalyDetection: backup finish request: %s",
                         request["anomaly_detection_data"].toStyledString().c_str());
    } else {
        const BackupErrorInfo error = _context->getErrorInfo();
        request["errno"] = error.error_no;
        request["error_msg"] = error.error_msg;
        request["exception"] = error.exception;
        // Overwrites the sums and the 100 % set above: a cancelled backup that had already moved
        // data still reports 0 for all four.
        for (const char* size : {"transfer_size", "dedup_size", "network_transferred_size", "total_progress"}) {
            request[size] = 0;
        }
    }
    fillDbInfo(request);
    return true;
}

// Called for every outcome, so failed and cancelled reports carry the database state too.
void BackupHandler::fillDbInfo(Json::Value& request)
{
    const SnapshotInfo snapshot = _context->getSnapshotInfo();
    const BackupRestoreEvent event = _context->getEvent();
    Json::Value& info = request["db_info"];
    info["oracle_info"] = snapshot.oracle_info;
    info["mssql_info"] = snapshot.mssql_info;
    info["oracle_meta"] = snapshot.oracle_meta;
    info["mssql_meta"] = snapshot.mssql_meta;
    info["enable_db_backup"] = event.plan.isDBBackupEnabled(event.task_uuid);
    info["enable_mssql_truncate_log"] = event.plan.isMssqlTruncateLogEnabled();
    info["enable_oracle_truncate_log"] = event.plan.isOracleTruncateLogEnabled();
    info["db_backup_has_any_failure"] = DBBackup::isDatabasePartialOrFailed();
}

void BackupHandler::pushResultNotification(const std::string& status)
{
    NotificationRecord record;
    record.action_type = 3;
    if (status == "complete") {
        record.type = 6;
    } else {
        record.type = 7;
        // The codes equal the status numbers of the finish answer: "cancel" gives type 7 with
        // status 5. An empty or unknown word gives type 7 without a status, so the notification
        // claims no particular result.
        const int code = status == "partial_success" ? 3 : status == "error" ? 4 : status == "cancel" ? 5 : 0;
        if (code != 0) {
            record.data["status"] = code;
        }
    }
    NotificationHelper::getInstance().pushNotification(record);
}
