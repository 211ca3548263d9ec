// The base of the handlers of backup and restore events; the backup and restore worker runs one per event.
#pragma once

#include "records/backup_restore_event.h"

class RunningTaskHandler {
public:
    RunningTaskHandler() = default;
    virtual ~RunningTaskHandler() = default;
    RunningTaskHandler(const RunningTaskHandler&) = delete;
    RunningTaskHandler& operator=(const RunningTaskHandler&) = delete;

    // The event passed in receives the handler's final copy of it, which the worker queues again.
    virtual int run(BackupRestoreEvent& event);
};
