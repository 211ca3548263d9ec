#include <list>

#include "perenna-backup-service/schedule/schedule.h"
#include "perenna-client/base/component_log.h"
#include "service-handlers/info_handlers.h"
#include "state/backup_data_manager.h"
#include "state/connection_state.h"
#include "system-db/log_db.h"

namespace {

constexpr int kRestoreGroup = 0x4000;

bool hasTransfer(int code)
{
    const int group = code & kStatusGroupMask;
    return group == kStatusBackupRunning || group == kRestoreGroup;
}

// The setting type of the first task with a time schedule, else the last other non-zero type met.
int scheduleTypeOf(const BackupPlan& plan)
{
    int type = 0;
    for (const auto& [uuid, task] : plan.tasks) {
        try {
            const int taskType = Schedule::parse(task.sched_content, plan.backup_window).getSettingType();
            if (taskType == 1 || taskType == 3) {
                return taskType;
            }
            if (taskType != 0) {
                type = taskType;
            }
        } catch (const std::exception& e) {
            PERENNA_LOG_ERROR("default_component", "failed to parse schedule content [%s][%s]\n",
                              task.sched_content.c_str(), e.what());
        }
    }
    return type;
}

} // namespace

int ServiceGetStatusHandler::handle(const Json::Value& request, Json::Value& response)
{
    if (request.isMember("log_id") && !request["log_id"].isNumeric()) {
        return refuseMemberType(response);
    }
    BackupDataManager& manager = BackupDataManager::getInstance();
    const LastBackupResult last = manager.getLastBackupResult();
    int code = 0;
    Json::Value detail;
    manager.getStatus(code, detail);
    BackupPlan plan;
    manager.getBackupPlan(plan);

    response["status"] = code;
    response["content"] = detail;
    Json::Value& content = response["content"];
    content["last_backup_result"] = last.toJson();
    content["last_backup_result"]["backed_up"] = manager.isBackedUp();
    content["connected"] = !ConnectionState::instance().isDisconnected();
    if (hasTransfer(code)) {
        uint64_t transferred = 0;
        uint64_t deltaUpload = 0;
        uint64_t total = 0;
        int speed = 0;
        uint64_t startTime = 0;
        manager.getProgress(transferred, deltaUpload, total, speed, startTime);
        Json::Value& transfer = content["transfer"];
        transfer["transfer"] = static_cast<Json::UInt64>(transferred);
        transfer["delta_upload"] = static_cast<Json::UInt64>(deltaUpload);
        transfer["total"] = static_cast<Json::UInt64>(total);
        transfer["speed"] = speed;
        transfer["start_time"] = static_cast<Json::UInt64>(startTime);
    }
    if (request.isMember("log_id")) {
        // The low 32 bits as a signed id; a negative one asks for the newest rows.
        const auto id = static_cast<int32_t>(static_cast<uint32_t>(request["log_id"].asLargestUInt()));
        std::list<ClientLog> rows;
        if (LogDB::getLogs(rows, id < 0 ? 0 : static_cast<uint64_t>(id)) != 0) {
            return 0;
        }
        Json::Value logs(Json::arrayValue);
        for (const ClientLog& row : rows) {
            Json::Value entry;
            entry["id"] = static_cast<Json::UInt64>(row.id);
            entry["time"] = static_cast<Json::UInt64>(row.time);
            entry["type"] = row.type;
            entry["body"] = row.body;
            if (row.body.isObject() && row.body.isMember("task_uuid")) {
                const auto task = plan.tasks.find(row.body["task_uuid"].asString());
                content["agent_scope"] = task != plan.tasks.end() ? task->second.toJson() : BackupPlanTask().toJson();
            }
            logs.append(entry);
        }
        content["logs"] = logs;
    }
    uint32_t nextTime = 0;
    int nextOffset = 0;
    if (manager.getNextBackupTime(nextTime, nextOffset) == 0 && nextTime != 0) {
        content["next_backup_time"] = nextTime;
        content["next_backup_time_offset"] = nextOffset;
    } else {
        content["schedule_type"] = scheduleTypeOf(plan);
    }
    fillConnection(response);
    return 0;
}

void ServiceGetStatusHandler::fillConnection(Json::Value& response)
{
    ConnectionInfo connection;
    ProxyInfo proxy;
    loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    Json::Value json = connectionToJson(connection);
    json["proxy"]["use_proxy"] = proxy.use_proxy;
    json["proxy"]["active_auth"] = proxy.active_auth;
    json["proxy"]["url"] = proxy.url;
    json["proxy"]["port"] = proxy.port;
    json["proxy"]["username"] = proxy.username;
    response["connection"] = json;
}
