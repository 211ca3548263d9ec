// Runs one backup event: the job chain over the run's context, then the chain's outcome turned into the abort
// reason under which the worker queues the event again (0 and 5 end it), with the finish report to the management
// server and the local clean-up where the outcome ends the backup.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "event-handlers/backup/backup_context.h"
#include "event-handlers/running_task_handler.h"

class BackupHandler : public RunningTaskHandler {
public:
    BackupHandler();

    // The event passed in receives the context's final copy. A std::exception out of the chain is thrown on.
    int run(BackupRestoreEvent& event) override;

private:
    bool isCanceledByServer(const BackupRestoreEvent& event);
    void markBackupStarted();
    int resultOf(int outcome, BackupRestoreEvent& event);
    int truncateDatabaseLogs(int outcome);

    // 0 reported (or nothing to report), 1 retry soon, 5 refused for good, 9 agent too old.
    int reportBackupFinish(int outcome);
    // False when the stored connection cannot be read: no request goes out with device id 0.
    bool buildBackupFinishRequest(int outcome, Json::Value& request);
    void fillDbInfo(Json::Value& request);
    Json::Value buildAnomalyDetectionData(const SnapshotInfo& snapshot);
    Json::Value collectAnomalyCandidates(const SnapshotInfo& snapshot);
    void pushResultNotification(const std::string& status);

    void finishRunningTask(const BackupRestoreEvent& event);
    void transitionUploadedSnapshots(const SnapshotInfo& snapshot);

    std::unique_ptr<BackupContext> _context;
};
