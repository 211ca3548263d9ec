#include "queues/client_log_queue.h"

#include "perenna-client/base/component_log.h"
#include "state/thread_signals.h"

namespace {

constexpr const char* kComponent = "client_log";
constexpr const char* kRunningTaskList = "running-task";
constexpr const char* kActivityList = "activity";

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
            keepNewest(_runningTaskLogs, kRunningTaskList);
        }
    }
    ThreadSignals::instance().notifyLogReport();
}

void ClientLogQueue::pushActivityLog(const ClientLog& log)
{
    {
        orvik::threads::MutexLock lock(_mutex);
        _activityLogs.push_back(log);
        keepNewest(_activityLogs, kActivityList);
    }
    ThreadSignals::instance().notifyLogReport();
}

void ClientLogQueue::putBackRunningTaskLogs(std::list<ClientLog>& logs)
{
    {
        orvik::threads::MutexLock lock(_mutex);
        _runningTaskLogs.splice(_runningTaskLogs.begin(), logs);
        keepNewest(_runningTaskLogs, kRunningTaskList);
    }
    ThreadSignals::instance().notifyLogReport();
}

void ClientLogQueue::putBackActivityLogs(std::list<ClientLog>& logs)
{
    {
        orvik::threads::MutexLock lock(_mutex);
        _activityLogs.splice(_activityLogs.begin(), logs);
        keepNewest(_activityLogs, kActivityList);
    }
    ThreadSignals::instance().notifyLogReport();
}

void ClientLogQueue::keepNewest(std::list<ClientLog>& logs, const char* list)
{
    if (logs.size() <= kMaxHeldLogs) {
        return;
    }
    const size_t dropped = logs.size() - kMaxHeldLogs;
    logs.erase(logs.begin(), std::next(logs.begin(), static_cast<std::ptrdiff_t>(dropped)));
    PERENNA_LOG_WARNING(kComponent, "Dropped %zu oldest %s logs that were not uploaded, kept the newest %zu", dropped,
                        list, kMaxHeldLogs);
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
