#include "services/client-log-service.h"

#include <ctime>
#include <utility>

#include "log/syslog_manager.h"
#include "orvik/logger.h"
#include "queues/client_log_queue.h"

namespace {

int64_t now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

ClientLog entryOf(int logType, Json::Value body, int64_t time)
{
    ClientLog entry;
    entry.type = logType;
    entry.body = std::move(body);
    entry.time = time;
    return entry;
}

} // namespace

ClientLogService& ClientLogService::getInstance()
{
    // Never destroyed: entries may be written until the process exits.
    static ClientLogService* const service = new ClientLogService;
    return *service;
}

void ClientLogService::setLogCallback(LogCallback callback)
{
    _logCallback = std::move(callback);
}

void ClientLogService::announce(const ClientLog& entry, const Json::Value& syslogBody) const
{
    if (!_logCallback) {
        return;
    }
    _logCallback(entry);
    SyslogManager::instance().insertEvent(entry.type, syslogBody.toStyledString());
}

int ClientLogService::insertActivityLog(int logType, const Json::Value& body, bool queue, bool announceIt)
{
    if (!body.isNull() && !body.isObject()) {
        ORVIK_LOG_ERROR("unacceptable body type [%d] for log type [%d]", static_cast<int>(body.type()), logType);
        return -1;
    }
    const ClientLog entry = entryOf(logType, body, now());
    if (announceIt) {
        announce(entry, body);
    }
    if (queue) {
        ClientLogQueue::instance().pushActivityLog(entry);
    }
    return 0;
}

int ClientLogService::insertRunningTaskLog(int logType, const Json::Value& params, const BackupRestoreEvent& event,
                                           bool queue, bool announceIt)
{
    return insertRunningTaskLog(now(), logType, params, event, queue, announceIt);
}

int ClientLogService::insertRunningTaskLog(int64_t time, int logType, const Json::Value& params,
                                           const BackupRestoreEvent& event, bool queue, bool announceIt)
{
    // A caller's body that is no object has no members to keep.
    Json::Value body = params.isObject() ? params : Json::Value(Json::objectValue);
    body["id"] = Json::UInt64(event.id);
    body["running_task_id"] = Json::Int64(event.running_task_id);
    body["task_uuid"] = event.task_uuid;
    body["result_uuid"] = event.result_uuid;
    const ClientLog entry = entryOf(logType, std::move(body), time);
    if (announceIt) {
        announce(entry, params);
    }
    if (queue) {
        ClientLogQueue::instance().pushRunningTaskLog(entry);
    }
    return 0;
}
