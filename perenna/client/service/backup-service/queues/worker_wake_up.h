// Wakes the backup/restore worker's pass once it goes out of scope. Declared before the event list's lock, it
// notifies after that lock is released, so a woken worker does not meet the lock still held.
#pragma once

#include "state/thread_signals.h"

struct WorkerWakeUp {
    WorkerWakeUp() = default;
    WorkerWakeUp(const WorkerWakeUp&) = delete;
    WorkerWakeUp& operator=(const WorkerWakeUp&) = delete;
    ~WorkerWakeUp() { ThreadSignals::instance().notifyBackupRestoreWorker(); }
};
