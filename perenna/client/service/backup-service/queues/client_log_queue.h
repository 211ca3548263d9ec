// Client logs waiting for upload: running-task results and activity logs. Pushing wakes the log-report handler.
#pragma once

#include <cstddef>
#include <list>

#include "orvik/threads/annotated_mutex.h"
#include "records/client_log.h"

class ClientLogQueue {
public:
    // Each list keeps only its newest logs: an appliance that refuses a batch for good would otherwise grow the
    // list, and the one request that would empty it, without end. About twenty logs per backup: a week of hourly
    // backups.
    static constexpr size_t kMaxHeldLogs = 7 * 24 * 20;

    static ClientLogQueue& instance();

    // Keeps only a log whose body names a running task above 0: the upload can never send the others, and held on
    // they would grow the daemon's memory for as long as it runs (the log database keeps them).
    void pushRunningTaskLog(const ClientLog& log);
    void pushActivityLog(const ClientLog& log);
    // A batch whose upload failed, back before the logs queued since it was taken, so that each list stays oldest
    // first.
    void putBackRunningTaskLogs(std::list<ClientLog>& logs);
    void putBackActivityLogs(std::list<ClientLog>& logs);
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

    // Drops the oldest logs over the bound, with one line that says how many went.
    static void keepNewest(std::list<ClientLog>& logs, const char* list);

    orvik::threads::Mutex _mutex;
    std::list<ClientLog> _runningTaskLogs ORVIK_GUARDED_BY(_mutex);
    std::list<ClientLog> _activityLogs ORVIK_GUARDED_BY(_mutex);
    bool _pending ORVIK_GUARDED_BY(_mutex) = false;
};
