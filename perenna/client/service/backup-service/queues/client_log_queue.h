// Client logs waiting for upload: running-task results and activity logs. Pushing wakes the log-report handler.
#pragma once

#include <list>

#include "orvik/threads/annotated_mutex.h"
#include "records/client_log.h"

class ClientLogQueue {
public:
    static ClientLogQueue& instance();

    // Keeps only a log whose body names a running task above 0: the upload can never send the others, and held on
    // they would grow the daemon's memory for as long as it runs (the log database keeps them).
    void pushRunningTaskLog(const ClientLog& log);
    void pushActivityLog(const ClientLog& log);
    void takeRunningTaskLogs(std::list<ClientLog>& out);
    void takeActivityLogs(std::list<ClientLog>& out);
    // Logs that the upload takes; stays true for one drain after the last logs were taken.
    bool hasPending();
    // The running-task logs held in memory.
    size_t heldRunningTaskLogs();

    ClientLogQueue(const ClientLogQueue&) = delete;
    ClientLogQueue& operator=(const ClientLogQueue&) = delete;

private:
    ClientLogQueue() = default;

    orvik::threads::Mutex _mutex;
    std::list<ClientLog> _runningTaskLogs ORVIK_GUARDED_BY(_mutex);
    std::list<ClientLog> _activityLogs ORVIK_GUARDED_BY(_mutex);
    bool _pending ORVIK_GUARDED_BY(_mutex) = false;
};
