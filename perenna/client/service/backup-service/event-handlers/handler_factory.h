// Turns an event's type into a new handler, and a backup event into its job chain. The caller owns what it gets.
#pragma once

#include <memory>
#include <string>

#include "event-handlers/async_handler.h"
#include "event-handlers/backup/jobs/job.h"
#include "event-handlers/running_task_handler.h"

class HandlerFactory {
public:
    // nullptr when no handler is registered under the name (exact, case-sensitive).
    static std::unique_ptr<AsyncHandler> createAsyncHandler(const std::string& eventName);
    // A backup handler for event type 1, a file-restore handler for any other.
    static std::unique_ptr<RunningTaskHandler> createRunningTaskHandler(int eventType);
    // The first job of a new backup chain for event type 1, else nullptr.
    static std::unique_ptr<Job> createBackupJobChain(int eventType);
};
