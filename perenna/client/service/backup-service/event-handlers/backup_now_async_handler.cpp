#include "event-handlers/backup_now_async_handler.h"

#include "orvik/exception/throw.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/errors.h"
#include "state/backup_data_manager.h"
#include "utility/control_utility.h"
#include "utility/data_folder_space.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kAgentTooOld = 6;
constexpr int kServerTooOld = 7;

} // namespace

void BackupNowAsyncHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): BackupNowAsyncHandler", workerId,
                     static_cast<unsigned long long>(event.id));
    BackupDataManager& manager = BackupDataManager::getInstance();
    BackupPlan plan;
    const bool planHeld = manager.getBackupPlan(plan) == 0;
    if (!manager.isTaskUpdated()) {
        if (isVersionIncompatible()) {
            // The plan cannot be synchronised until one side is updated.
            PERENNA_LOG_WARNING(kComponent, "agent and backup server version incompatible, skip backup now");
            return;
        }
        if (!planHeld || !DataFolderSpace::planWaitsForRoom()) {
            PERENNA_LOG_INFO(kComponent, "backup plan not synced yet, retry backup now later");
            ORVIK_THROW(Vyre::Agent::RetryEventLater, "backup plan not synced yet");
        }
    }
    if (!planHeld) {
        PERENNA_LOG_ERROR(kComponent, "attempt to backup now but get no plan");
        return;
    }
    for (const auto& [uuid, task] : plan.tasks) {
        ControlUtility::triggerBackupTask(task, ControlUtility::kTriggerManual, 0, false);
    }
}

bool BackupNowAsyncHandler::isVersionIncompatible()
{
    int code = 0;
    Json::Value detail;
    BackupDataManager::getInstance().getStatus(code, detail);
    const Json::Value& error = detail["error"];
    if (!error.isObject() || !error["code"].isInt()) {
        return false;
    }
    const int serviceError = error["code"].asInt();
    return serviceError == kAgentTooOld || serviceError == kServerTooOld;
}
