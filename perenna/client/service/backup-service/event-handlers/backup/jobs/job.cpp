/*
 * Hands control down the job chain, asking the process-wide BackupDataManager for a stop at each
 * hand-over.
 */
#include "job.h"

#include "perenna-client/base/component_log.h"
#include "state/backup_data_manager.h"

namespace {
constexpr const char* kComponent = "running_task_backup";
constexpr int kStopNone = 0;
constexpr int kStopServiceStop = 1;
} // namespace

JobOutcome Job::handleNext(BackupContext* context)
{
    BackupDataManager& manager = BackupDataManager::getInstance();
    const int reason = manager.getStopReason();
    // A stop reason other than 0 or 1 takes precedence over a service stop or an update. Behind
    // the last job, too, a pending stop replaces JOB_PASSED.
    if (reason != kStopNone && reason != kStopServiceStop) {
        return JOB_STOPPED;
    }
    if (manager.isStopRequested() || manager.isAgentUpdating()) {
        PERENNA_LOG_INFO(kComponent, "agent updating or aborting, return backup event");
        return JOB_SERVICE_STOPPING;
    }
    return next ? next->handle(context) : JOB_PASSED;
}
