// Client logs waiting for upload: running-task results and activity logs. Pushing wakes the log-report handler.
#pragma once

#include <list>

#include "orvik/threads/annotated_mutex.h"
#include "system-db/client_log.h"

class ClientLogQueue {
public:
    static ClientLogQueue& instance();

    void pushRunningTaskLog(const ClientLog& log);
    void pushActivityLog(const ClientLog& log);
    // Takes only the logs whose body names a running task above 0; the others stay queued in order.
    void takeRunningTaskLogs(std::list<ClientLog>& out);
    void takeActivityLogs(std::list<ClientLog>& out);
    // Logs that the upload takes (running-task logs without a running task never leave); stays true for one drain
    // after the last logs were taken.
    bool hasPending();

    ClientLogQueue(const ClientLogQueue&) = delete;
    ClientLogQueue& operator=(const ClientLogQueue&) = delete;

private:
    ClientLogQueue() = default;

    bool hasSendableRunningTaskLog() const ORVIK_REQUIRES(_mutex);

    orvik::threads::Mutex _mutex;
    std::list<ClientLog> _runningTaskLogs ORVIK_GUARDED_BY(_mutex);
    std::list<ClientLog> _activityLogs ORVIK_GUARDED_BY(_mutex);
    bool _pending ORVIK_GUARDED_BY(_mutex) = false;
};
