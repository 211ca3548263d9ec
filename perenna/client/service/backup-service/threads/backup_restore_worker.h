// The one thread of the service that runs backup and file-restore events, one after another: it takes the next
// eligible event, checks that it may run now (settings synchronised, versions compatible, server reachable), lets
// the event's handler do the work and then removes the event or puts it back with the reason that decides when it
// is tried again.
#pragma once

#include <cstdint>
#include <set>

#include "records/backup_restore_event.h"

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
    // Makes the backups put back for want of synchronisation due, once the plan and the running tasks are
    // synchronised: their retry delay is the longest they wait for it.
    void releaseSynchronised();
    bool mayReleaseSynchronised();

    // Ids of the backups put back at the synchronisation gate and not yet released; the worker's thread only.
    std::set<uint64_t> _waitingForSync;
};
