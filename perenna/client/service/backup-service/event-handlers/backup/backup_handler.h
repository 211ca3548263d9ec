// Runs one backup event: the job chain over the run's context, then the chain's outcome turned into the abort
// reason under which the worker queues the event again (0 and 5 end it), with the finish report to the management
// server and the local clean-up where the outcome ends the backup. An event whose finish report was sent before the
// service ended gets that same report again until the server answers it, one whose finish the server took the
// clean-up only.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "event-handlers/backup/jobs/job.h"
#include "event-handlers/running_task_handler.h"
#include "state/backup_context.h"

namespace orvik::exception {
class Exception;
}

class BackupHandler : public RunningTaskHandler {
public:
    BackupHandler();

    // The event passed in receives the context's final copy. A std::exception out of the chain is thrown on.
    int run(BackupRestoreEvent& event) override;

private:
    bool isCanceledByServer(const BackupRestoreEvent& event);
    // The event's stored snapshot row becomes the context's.
    void loadStoredSnapshot(const BackupRestoreEvent& event);
    void markBackupStarted();
    int resultOf(JobOutcome outcome, BackupRestoreEvent& event);
    // The outcome after the plan's log truncation: JOB_PARTIAL_SUCCESS when it failed, JOB_SERVICE_STOPPING when the
    // stop ended it.
    JobOutcome truncateDatabaseLogs(JobOutcome outcome);

    // ABORT_REASON_NONE reported (or nothing to report), ABORT_REASON_RETRY, ABORT_REASON_DONE refused for good,
    // ABORT_REASON_INCOMPATIBLE_VERSION agent too old. The request is kept in `event` before it goes.
    int reportBackupFinish(JobOutcome outcome, BackupRestoreEvent& event);
    // The attempts of one request until the server answers it, with the same results.
    int sendFinishReport(const Json::Value& request);
    // False when the stored connection cannot be read: no request goes out with device id 0.
    bool buildBackupFinishRequest(JobOutcome outcome, Json::Value& request);
    void sendBackupFinish(const BackupRestoreEvent& event, const SnapshotInfo& snapshot, const Json::Value& request,
                          Json::Value& answer, bool quiet);
    // The server's word on the backup kept in the snapshot row, the running-task log and the notification.
    void recordBackupFinish(const BackupRestoreEvent& event, SnapshotInfo& snapshot, const Json::Value& request,
                            const std::string& serverWord);
    // A report the server refused for good goes no more: the backup takes the outcome the server holds of it, where the
    // server's result of the version tells one (ABORT_REASON_NONE), and is otherwise the base of no later backup
    // (ABORT_REASON_DONE). ABORT_REASON_RETRY when the stop ended the question: the next start asks again.
    int endRefusedReport(const BackupRestoreEvent& event, SnapshotInfo& snapshot, const Json::Value& request,
                         const orvik::exception::Exception& refusal);
    void fillDbInfo(Json::Value& request);
    Json::Value buildAnomalyDetectionData(const SnapshotInfo& snapshot);
    Json::Value collectAnomalyCandidates(const SnapshotInfo& snapshot);
    void pushResultNotification(const std::string& status);

    // Kept in the event's row before the request goes, so that neither a stop nor a crash before its answer leads to a
    // new run or a second outcome.
    void recordFinishSent(BackupRestoreEvent& event, const Json::Value& request);
    // Kept in the event's row before the clean-up, so that a crash during it never leads to a second report.
    void recordFinishTaken(BackupRestoreEvent& event);
    // `event` becomes `updated` with the snapshots transitioned so far, written to its row; a failed write logs `what`
    // and what it costs (`lost`).
    void storeFinishState(BackupRestoreEvent& event, BackupRestoreEvent updated, const char* what, const char* lost);
    // A start's handling of an event whose finish report an earlier process of the service sent: the same report
    // again until the server answers it, or once the server took it, the clean-up only. The run's context comes from
    // the event's row and its snapshot row.
    int resumeSentFinish(BackupRestoreEvent& event);
    // The result after a report's `result`, with the clean-up where it ends the event.
    int afterFinishReport(BackupRestoreEvent& event, int result, bool afterRestart);
    // `afterRestart`: the clean-up of a run that an earlier process of the service carried out. False when the stop
    // ended a snapshot's transition of a taken finish: the rest is left to the next start, which the row records.
    bool finishRunningTask(BackupRestoreEvent& event, bool afterRestart = false);
    // False when the stop ended one: the later ones are not tried.
    bool transitionUploadedSnapshots(const SnapshotInfo& snapshot, bool afterRestart);

    std::unique_ptr<BackupContext> _context;
};

// The status word of a backup status the server gives (2 "complete" to 5 "cancel"); empty for any other value.
std::string backupStatusWord(int status);
// Whether a refusal says that the server no longer has the backup's task, its plan or the device: nothing about the
// backup can reach it any more.
bool saysTheTaskIsGone(const orvik::exception::Exception& error);
