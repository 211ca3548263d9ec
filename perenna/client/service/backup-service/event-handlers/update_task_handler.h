// "update_task": downloads the device's backup plan, stores it, drops queued backups of tasks it no longer has,
// saves its scripts, recomputes the next backup times and wakes the backup-window check.
#pragma once

#include "event-handlers/async_handler.h"
#include "records/backup_plan.h"

class UpdateTaskHandler : public AsyncHandler {
public:
    // The exceptions of the server call and of the JSON access reach the caller; a 2xx in the server's place is logged
    // first, once per run (AnswerCheckRuns). A plan that cannot be stored throws Vyre::Agent::RetryEventLater with a
    // wait that grows while the store keeps failing.
    void handle(const AsyncEvent& event) override;
    // Diagnostic only: false (logged) at the first task whose schedule is bad or unreadable.
    static bool checkPlanSchedules(const BackupPlan& plan);
};
