// Runs one backup event: the job chain over the run's context, then the chain's outcome turned into the abort
// reason under which the worker queues the event again (0 and 5 end it), with the finish report to the management
// server and the local clean-up where the outcome ends the backup. An event whose finish the server took before the
// service ended gets the clean-up only.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "event-handlers/backup/jobs/job.h"
#include "event-handlers/running_task_handler.h"
#include "state/backup_context.h"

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
    // ABORT_REASON_INCOMPATIBLE_VERSION agent too old.
    int reportBackupFinish(JobOutcome outcome);
    // False when the stored connection cannot be read: no request goes out with device id 0.
    bool buildBackupFinishRequest(JobOutcome outcome, Json::Value& request);
    void sendBackupFinish(const BackupRestoreEvent& event, const SnapshotInfo& snapshot, const Json::Value& request,
                          Json::Value& answer, bool quiet);
    // The server's word on the backup kept in the snapshot row, the running-task log and the notification.
    void recordBackupFinish(const BackupRestoreEvent& event, SnapshotInfo& snapshot, const Json::Value& request,
                            const Json::Value& answer);
    void fillDbInfo(Json::Value& request);
    Json::Value buildAnomalyDetectionData(const SnapshotInfo& snapshot);
    Json::Value collectAnomalyCandidates(const SnapshotInfo& snapshot);
    void pushResultNotification(const std::string& status);

    // Kept in the event's row before the clean-up, so that a crash during it never leads to a second report.
    void recordFinishTaken(BackupRestoreEvent& event);
    // A start's handling of an event whose finish the server took before the service ended: the clean-up only.
    void completeTakenFinish(const BackupRestoreEvent& event);
    // `afterRestart`: the clean-up of a run that an earlier process of the service carried out.
    void finishRunningTask(const BackupRestoreEvent& event, bool afterRestart = false);
    void transitionUploadedSnapshots(const SnapshotInfo& snapshot, bool afterRestart);

    std::unique_ptr<BackupContext> _context;
};
