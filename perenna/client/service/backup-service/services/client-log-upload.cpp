#include "services/client-log-upload.h"

#include <json/value.h>

#include <functional>
#include <list>
#include <string>

#include "orvik/logger.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "queues/client_log_queue.h"

namespace {

constexpr const char* DeviceUuidKey = "device_uuid";
constexpr const char* SystemUser = "SYSTEM";

// A string as it is, a number in decimal; anything else, absent included, empty.
std::string memberText(const Json::Value& body, const char* name)
{
    const Json::Value& value = body.isObject() ? body[name] : Json::Value::nullSingleton();
    return value.isString() || value.isNumeric() || value.isBool() ? value.asString() : std::string();
}

Json::Int64 runningTaskIdOf(const Json::Value& body)
{
    const Json::Value& id = body.isObject() ? body["running_task_id"] : Json::Value::nullSingleton();
    return id.isInt64() ? id.asInt64() : 0;
}

Json::Value runningTaskBatch(const std::list<ClientLog>& logs, const std::string& deviceUuid)
{
    Json::Value batch;
    Json::Value& details = batch["result_details"] = Json::Value(Json::arrayValue);
    for (const ClientLog& log : logs) {
        Json::Value item;
        item["running_task_id"] = runningTaskIdOf(log.body);
        item["log_type"] = log.type;
        item["log_time"] = Json::UInt64(log.time);
        item["other_params"] = log.body;
        item["device_uuid"] = deviceUuid;
        details.append(std::move(item));
    }
    return batch;
}

Json::Value activityBatch(const std::list<ClientLog>& logs)
{
    Json::Value batch;
    Json::Value& entries = batch["logs"] = Json::Value(Json::arrayValue);
    for (const ClientLog& log : logs) {
        Json::Value item;
        item["task_id"] = memberText(log.body, "task_id");
        item["log_type"] = log.type;
        item["user"] = SystemUser;
        item["log_time"] = Json::UInt64(log.time);
        item["other_params"] = log.body;
        entries.append(std::move(item));
    }
    return batch;
}

// False, with the logs put back in order, when the request fails.
bool sendBatch(const char* name, std::list<ClientLog>& logs, const std::function<void(Json::Value&)>& send,
               const std::function<void(std::list<ClientLog>&)>& putBack)
{
    Json::Value answer;
    try {
        send(answer);
        return true;
    } catch (const orvik::exception::Exception& e) {
        if (!Vyre::endedByStop(e)) {
            ORVIK_LOG_ERROR("Error on upload %s %s", name, e.what());
        }
    }
    putBack(logs);
    return false;
}

} // namespace

bool uploadClientLogs()
{
    ClientLogQueue& queue = ClientLogQueue::instance();
    std::list<ClientLog> runningTaskLogs;
    std::list<ClientLog> activityLogs;
    queue.takeRunningTaskLogs(runningTaskLogs);
    queue.takeActivityLogs(activityLogs);
    std::string deviceUuid;
    if (Cache::KVService::getInstance().get(DeviceUuidKey, deviceUuid) < 0) {
        deviceUuid.clear();
    }
    if (runningTaskLogs.empty() && activityLogs.empty()) {
        return true;
    }
    bool failed = false;
    if (!runningTaskLogs.empty()) {
        failed |= !sendBatch(
            "result_detail_logs", runningTaskLogs,
            [&](Json::Value& answer) {
                Vyre::ApiService::instance().requestDetailLogUpload(runningTaskBatch(runningTaskLogs, deviceUuid),
                                                                    answer, Vyre::Http::SendOptions{});
            },
            [&](std::list<ClientLog>& logs) { queue.putBackRunningTaskLogs(logs); });
    }
    if (!activityLogs.empty()) {
        failed |= !sendBatch(
            "activity_logs", activityLogs,
            [&](Json::Value& answer) {
                Vyre::ApiService::instance().requestLogUpload(activityBatch(activityLogs), answer,
                                                              Vyre::Http::SendOptions{});
            },
            [&](std::list<ClientLog>& logs) { queue.putBackActivityLogs(logs); });
    }
    return !failed;
}
