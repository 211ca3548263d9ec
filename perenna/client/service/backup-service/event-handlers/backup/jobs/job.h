// A link of the backup job chain. Each job owns the rest of the chain; it does its work unless an earlier run of
// the event already did (the event record keeps the markers), then hands over to the next job.
#pragma once

#include <memory>

#include "state/backup_context.h"

// How a run of the chain ended: every job passed, or what stopped it. The backup handler turns each into the abort
// reason of the event and the client status of the finish report; the numbers stay fixed (1 is no job's).
enum JobOutcome : int {
    JOB_PASSED = 0,
    // The server refused the backup (task or account state, a rejected request).
    JOB_REFUSED = 2,
    // Try again soon: no running task yet, the snapshot driver not ready, a snapshot problem handed to an error
    // handler.
    JOB_RETRY_SOON = 3,
    JOB_FAILED = 4,
    // A server call failed for another reason than a refusal.
    JOB_SERVER_CALL_FAILED = 5,
    // The service is stopping or the agent is being updated.
    JOB_SERVICE_STOPPING = 6,
    // A stop for another reason than a service stop.
    JOB_STOPPED = 7,
    JOB_CANCELLED = 8,
    // The service ended abnormally during an earlier run.
    JOB_ABNORMAL_EXIT_EARLIER = 9,
    // The repository stream needs a resume.
    JOB_NEEDS_RESUME = 10,
    JOB_PAUSED = 11,
    JOB_PARTIAL_SUCCESS = 12,
};

class Job {
public:
    explicit Job(std::unique_ptr<Job> next = nullptr) : next(std::move(next)) {}
    virtual ~Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    virtual JobOutcome handle(BackupContext* context) = 0;

    // The job this one hands over to; null in the last job.
    const Job* nextJob() const { return next.get(); }

protected:
    // The stop conditions first (JOB_STOPPED before JOB_SERVICE_STOPPING), then the next job; JOB_PASSED after the
    // last one.
    JobOutcome handleNext(BackupContext* context);

private:
    std::unique_ptr<Job> next;
};
