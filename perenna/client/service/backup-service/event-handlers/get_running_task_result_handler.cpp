#include "event-handlers/get_running_task_result_handler.h"

#include "event-handlers/stored_connection.h"
#include "orvik/exception/exception"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "state/answer_check_runs.h"
#include "state/backup_data_manager.h"

namespace {

constexpr const char* kComponent = "default_component";

void storeLastBackupResult(const Json::Value& backupResult)
{
    BackupDataManager& manager = BackupDataManager::getInstance();
    const Json::Value& status = backupResult["last_backup_status"];
    const Json::Value& time = backupResult["last_backup_time"];
    LastBackupResult result;
    result.status = status.asInt();
    // The server's clock minus ours: the status command shows the time in the agent's clock.
    result.time = static_cast<uint64_t>(time.asInt64() - manager.getTimeOffset());
    manager.setLastBackupResult(result);
    Cache::KVService& kv = Cache::KVService::getInstance();
    if (kv.set("last_backup_time", time.asString()) < 0) {
        PERENNA_LOG_WARNING(kComponent, "cannot set last_backup_time to systemdb");
    }
    if (kv.set("last_backup_status", status.asString()) < 0) {
        PERENNA_LOG_WARNING(kComponent, "cannot set last_backup_status to systemdb");
    }
}

} // namespace

Json::Value GetRunningTaskResultHandler::fetchResult(const std::string& versionUuid)
{
    Json::Value query;
    query["device_id"] = Json::UInt64(loadStoredConnection().device_id);
    if (!versionUuid.empty()) {
        query["version_uuid"] = versionUuid;
    }
    Json::Value answer;
    try {
        AnswerCheckRuns::instance().fetch(AnswerCheckRuns::Call::RunningTaskResult, kComponent, [&] {
            Vyre::ApiService::instance().getRunningTaskResult(query, Json::Value(), answer, Vyre::Http::SendOptions());
        });
    } catch (const orvik::exception::Exception& error) {
        // A 2xx in the server's place has had its warning, once per run; the stop failed nothing.
        if (!AnswerCheckRuns::isNotTheServersAnswer(error) && !Vyre::endedByStop(error)) {
            PERENNA_LOG_ERROR(kComponent, "Get running task result failed, reason: %s", error.what());
        }
        throw;
    }
    return answer;
}

void GetRunningTaskResultHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): GetRunningTaskResultHandler", workerId,
                     static_cast<unsigned long long>(event.id));
    const Json::Value answer = fetchResult(event.version_uuid);
    const Json::Value& data = answer["data"];
    if (data.isMember("running_task_result")) {
        BackupDataManager::getInstance().setBackedUp(true);
        Cache::KVService::getInstance().set("backed_up", "1");
        const Json::Value& taskResult = data["running_task_result"];
        if (taskResult["job_action"].asInt() == 0) {
            PERENNA_LOG_ERROR(kComponent, "Found unknown running task %s", taskResult.toStyledString().c_str());
            return;
        }
        if (taskResult["status"].asInt() == 1) {
            return;
        }
    }
    if (data.isMember("backup_result")) {
        storeLastBackupResult(data["backup_result"]);
    }
}
