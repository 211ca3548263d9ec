#include "utility/control_utility.h"

#include <atomic>

#include "agent-backup-utils/platform/device-info.h"
#include "agent-backup-utils/utils/utils.h"
#include "helper/stream_helper_holder.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/utility.h"
#include "platform/service_constants.h"
#include "queues/async_event_list.h"
#include "queues/backup_restore_event_list.h"
#include "state/backup_data_manager.h"
#include "state/connection_state.h"
#include "system-db/system_db.h"
#include "utility/key_store_manager.h"

namespace ControlUtility {

namespace {

constexpr const char* kComponent = "default_component";

AsyncEvent standingEvent(const char* type, bool unique, const char* subaction = nullptr)
{
    AsyncEvent event;
    event.type = type;
    event.unique = unique;
    if (subaction != nullptr) {
        event.content["subaction"] = subaction;
    }
    return event;
}

} // namespace

void queueStandingAsyncEvents()
{
    BackupDataManager::getInstance().setStatus(kStatusIdle, Json::Value());
    AsyncEvent events[] = {
        standingEvent("log_report", true),
        standingEvent("done_event_report", true),
        standingEvent("get_running_task_result", false),
        standingEvent("long_poll", false),
        standingEvent("backup_window", true),
        standingEvent("routine", false, "agent_info"),
        standingEvent("routine", false, "time_checking"),
    };
    for (AsyncEvent& event : events) {
        AsyncEventList::getInstance().addEvent(event);
    }
}

int clearConfigKey(const std::string& key)
{
    if (Cache::KVService::getInstance().set(key, "") != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to clear config [%s]", key.c_str());
        return -1;
    }
    return 0;
}

int clearConfig()
{
    if (resetConnectionInfo(getConnectionInfoMutex()) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to remove connection");
        return -1;
    }
    if (SystemDB::removeBackupPlan() != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to clear tasks");
        return -1;
    }
    if (SystemDB::removeAllResumeInfo() != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to clear resume info");
        return -1;
    }
    for (const std::string& key : KvKey::CLEANED_BY_LOCAL_CLEANUP) {
        if (clearConfigKey(key) != 0) {
            return -1;
        }
    }
    if (CredentialStoreService::instance().set(CacheKey::AccessToken, "") != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to clear credential store key: %s", CacheKey::AccessToken);
        return -1;
    }
    return 0;
}

int cleanLocalConnection()
{
    const int result = clearConfig();
    BackupDataManager::getInstance().reset();
    resetConnectionInfo(getConnectionInfoMutex());
    StreamHelperHolder::instance().reset();
    AsyncEventList::getInstance().clear();
    BackupRestoreEventList::getInstance().clearAllEvents();
    KeyStoreManager::getInstance().resetKeyStore();
    Vyre::ApiService::instance().setScopeMode(false);
    ConnectionState::instance().setDisconnected(true);
    return result;
}

void loadBackupState()
{
    std::string backedUp;
    if (Cache::KVService::getInstance().get(CacheKey::BackedUp, backedUp) != 0) {
        backedUp.clear();
    }
    BackupDataManager::getInstance().setBackedUp(!backedUp.empty());
    BackupDataManager::getInstance().setDeviceUuid(agentbackuputils::DeviceInfo::getInstance().getUuid());
}

void runHealthCheck() {}

int afterTaskUpdate()
{
    return 0;
}

void splitToJsonArray(const std::string& text, Json::Value& array)
{
    array = Json::Value(Json::arrayValue);
    for (const std::string& piece : Utility::split(text, ",")) {
        array.append(agentbackuputils::trim(piece, " "));
    }
}

} // namespace ControlUtility
