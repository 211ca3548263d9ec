// The one thread of the service that runs backup and file-restore events, one after another: it takes the next
// eligible event, checks that it may run now (settings synchronised, versions compatible, server reachable), lets
// the event's handler do the work and then removes the event or puts it back with the reason that decides when it
// is tried again.
#pragma once

#include <cstdint>

#include "system-db/backup_restore_event.h"

class BackupRestoreWorker {
public:
    // Returns once the service's stop is requested.
    void run();
    // The four retry delays of the event list, set once before the first event.
    void setEventTimeouts();
    // True when it has put the event back because the server or the agent is too old.
    bool checkVersionConflict(const BackupRestoreEvent& event);
    // False only when a connection test completed without a connection; a stop ends the wait with true.
    bool waitTestConnection(uint64_t runningTaskId);

private:
    void runEvent(BackupRestoreEvent& event);
};
