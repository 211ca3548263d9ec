/*
 * Turns the client log queue's entries for running tasks into plain id and body pairs. Both take
 * functions empty the same queue, so an event goes to whichever is called first.
 */
#include "recorded_events.h"

#include "queues/client_log_queue.h"

#include <list>

namespace oracle_service_test {

BackupRestoreEvent runningBackup()
{
    BackupRestoreEvent event;
    event.id = 7;
    event.running_task_id = 11;
    event.task_uuid = "task-1";
    return event;
}

std::vector<RecordedEvent> takeRecordedEvents()
{
    std::list<ClientLog> logs;
    ClientLogQueue::instance().takeRunningTaskLogs(logs);
    std::vector<RecordedEvent> events;
    for (const ClientLog& log : logs) {
        events.push_back({log.type, log.body});
    }
    return events;
}

std::vector<int> takeRecordedEventIds()
{
    std::vector<int> ids;
    // The bodies are lost here, so call takeRecordedEvents instead when they matter.
    for (const RecordedEvent& event : takeRecordedEvents()) {
        ids.push_back(event.id);
    }
    return ids;
}

} // namespace oracle_service_test
