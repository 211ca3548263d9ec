#include "queues/client_log_queue.h"

#include "state/thread_signals.h"

namespace {

bool namesRunningTask(const ClientLog& log)
{
    const Json::Value& id = log.body.isObject() ? log.body["running_task_id"] : Json::Value::nullSingleton();
    return id.isIntegral() && (id.isUInt64() ? id.asUInt64() > 0 : id.asInt64() > 0);
}

} // namespace

ClientLogQueue& ClientLogQueue::instance()
{
    static ClientLogQueue queue;
    return queue;
}

void ClientLogQueue::pushRunningTaskLog(const ClientLog& log)
{
    {
        orvik::threads::MutexLock lock(_mutex);
        if (namesRunningTask(log)) {
            _runningTaskLogs.push_back(log);
        }
    }
    ThreadSignals::instance().notifyLogReport();
}

void ClientLogQueue::pushActivityLog(const ClientLog& log)
{
    {
        orvik::threads::MutexLock lock(_mutex);
        _activityLogs.push_back(log);
    }
    ThreadSignals::instance().notifyLogReport();
}

void ClientLogQueue::takeRunningTaskLogs(std::list<ClientLog>& out)
{
    orvik::threads::MutexLock lock(_mutex);
    out.splice(out.end(), _runningTaskLogs);
    _pending = !out.empty() || !_activityLogs.empty();
}

void ClientLogQueue::takeActivityLogs(std::list<ClientLog>& out)
{
    orvik::threads::MutexLock lock(_mutex);
    out.splice(out.end(), _activityLogs);
    _pending = !out.empty() || !_runningTaskLogs.empty();
}

bool ClientLogQueue::hasPending()
{
    orvik::threads::MutexLock lock(_mutex);
    return _pending || !_runningTaskLogs.empty() || !_activityLogs.empty();
}

size_t ClientLogQueue::heldRunningTaskLogs()
{
    orvik::threads::MutexLock lock(_mutex);
    return _runningTaskLogs.size();
}
