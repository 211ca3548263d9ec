#include "service-handlers/logout_handler.h"

#include <map>
#include <string>
#include <vector>

#include "orvik/grpc/log_msg_processor.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "platform/service_constants.h"
#include "records/json_text.h"
#include "state/backup_data_manager.h"
#include "system-db/log_db.h"
#include "system-db/system_db.h"
#include "threads/thread_manager.h"
#include "utility/control_utility.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kStatusNoConnection = 4097;

using SavedValues = std::map<std::string, std::string>;

// The reversal also writes these two, which the kept keys leave out; a rollback must not leave them stale in the
// store's read cache.
const char* const kAlsoWrittenKeys[] = {CacheKey::Bandwidth, CacheKey::DataPlaneIpList};

int saveKeyValue(SavedValues& saved, const std::string& key)
{
    std::string value;
    if (Cache::KVService::getInstance().get(key, value) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get %s", key.c_str());
        return -1;
    }
    saved[key] = value;
    return 0;
}

SavedValues saveState()
{
    SavedValues saved;
    for (const std::string& key : KvKey::KEPT_BY_LOGOUT) {
        saveKeyValue(saved, key);
    }
    for (const char* key : kAlsoWrittenKeys) {
        saveKeyValue(saved, key);
    }
    // A token that could not be read is left out: writing it back would empty it.
    std::string token;
    if (CredentialStoreService::instance().get(CacheKey::AccessToken, token) == 0) {
        saved[CacheKey::AccessToken] = token;
    } else {
        PERENNA_LOG_ERROR(kComponent, "Failed to get %s", CacheKey::AccessToken);
    }
    return saved;
}

bool isSecret(const std::string& key)
{
    return key == CacheKey::AccessToken || key == CacheKey::JwtToken || key == CacheKey::ProxyInfo;
}

void restoreState(const SavedValues& saved, const std::string& serviceUrl)
{
    for (const auto& [key, value] : saved) {
        const std::string shown = isSecret(key) ? orvik::Grpc::LogMsgProcessor::MaskValue(value) : value;
        PERENNA_LOG_INFO(kComponent, "Restore key: %s, val: %s", key.c_str(), shown.c_str());
        if (key == CacheKey::AccessToken) {
            if (CredentialStoreService::instance().set(key, value) != 0) {
                PERENNA_LOG_ERROR(kComponent, "Failed to restore %s", key.c_str());
            }
        } else if (Cache::KVService::getInstance().set(key, value) != 0) {
            PERENNA_LOG_ERROR(kComponent, "Failed to restore %s", key.c_str());
        }
    }
    Vyre::ApiService::instance().setServiceUrls(ServiceUrls{serviceUrl, serviceUrl, serviceUrl});
}

// True when the clear and the store both succeeded and the transaction was committed.
bool clearInTransaction(const Json::Value& info)
{
    if (SystemDB::beginTransaction() != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to begin transaction");
        return false;
    }
    bool done = true;
    // Nothing may leave the transaction open: an error raised inside counts as a failed step.
    try {
        if (ControlUtility::cleanLocalConnection() != 0) {
            PERENNA_LOG_ERROR(kComponent, "Failed to clearConnection");
            done = false;
        } else if (updateCreateDeviceInfo(info) < 0) {
            PERENNA_LOG_ERROR(kComponent, "Failed to updateCreateDeviceInfo");
            done = false;
        }
    } catch (const std::exception& error) {
        PERENNA_LOG_ERROR(kComponent, "Failed to revert to the created device: %s", error.what());
        done = false;
    }
    if (done && SystemDB::endTransaction() == 0) {
        // The log database is outside the transaction: emptied only once the clear is committed.
        LogDB::clearLogs();
        return true;
    }
    if (done) {
        PERENNA_LOG_ERROR(kComponent, "Failed to end transaction");
    }
    if (SystemDB::rollbackTransaction() != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to rollback transaction");
    }
    return false;
}

int setKeyValue(const char* key, const std::string& value, const char* failure)
{
    if (Cache::KVService::getInstance().set(key, value) != 0) {
        PERENNA_LOG_ERROR(kComponent, "%s", failure);
        return -1;
    }
    return 0;
}

} // namespace

int ServiceLogoutHandler::handle(const Json::Value& /*request*/, Json::Value& /*response*/)
{
    logout();
    return 0;
}

void logout()
{
    std::string massDeploy;
    if (Cache::KVService::getInstance().get(CacheKey::MassDeploy, massDeploy) != 0) {
        massDeploy.clear();
    }
    if (massDeploy != "1") {
        try {
            Json::Value answer;
            Vyre::ApiService::instance().logout(Json::Value(), answer, Vyre::Http::SendOptions());
        } catch (const std::exception& error) {
            // The local sign-out goes on as for any failure; the stop failed nothing.
            if (!Vyre::endedByStop(error)) {
                PERENNA_LOG_ERROR(kComponent, "failed to send logout request [%s]", error.what());
            }
        }
    }
    std::string uuid;
    if (Cache::KVService::getInstance().get(CacheKey::DeviceUuid, uuid) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get device uuid in kv table");
        uuid.clear();
    }
    Json::Value info;
    info["data"]["device_uuid"] = uuid;
    revertToCreatedDevice(info);
}

int revertToCreatedDevice(const Json::Value& info)
{
    const std::string serviceUrl = Vyre::ApiService::instance().getServiceUrl();
    const SavedValues saved = saveState();
    BackupDataManager& manager = BackupDataManager::getInstance();
    manager.setStopRequested(true, kStopReasonSignOut);
    // Every background thread ends before the state changes.
    ThreadManager& threads = ThreadManager::instance();
    const bool threadsRunning = threads.isStarted();
    if (threadsRunning) {
        threads.stopAll();
    }

    int result = kRevertCommitted;
    if (!clearInTransaction(info)) {
        restoreState(saved, serviceUrl);
        result = kRevertRestored;
    }

    manager.setStopRequested(false, 0);
    // A service stop that came meanwhile keeps them stopped.
    if (threadsRunning && !manager.isStopRequested()) {
        threads.startAll();
    }
    manager.setStatus(kStatusNoConnection, Json::Value());
    if (result == kRevertRestored) {
        ControlUtility::queueStandingAsyncEvents();
    }
    return result;
}

int updateCreateDeviceInfo(const Json::Value& info)
{
    const Json::Value& data = info["data"];
    if (setKeyValue(CacheKey::DeviceUuid, data["device_uuid"].asString(), "store device_uuid to kv service failed") !=
            0 ||
        setKeyValue(CacheKey::DataPlanePublicKey, data["dp_pub_key"].asString(), "set dp pub key failed") != 0 ||
        setKeyValue(CacheKey::JwtToken, "", "clear jwt token failed") != 0) {
        return -1;
    }
    if (CredentialStoreService::instance().set(CacheKey::AccessToken, data["agent_token"].asString()) != 0) {
        PERENNA_LOG_ERROR(kComponent, "store token to credential store failed");
        return -1;
    }
    if (setKeyValue(CacheKey::DataPlaneIpList, jsonToString(data["dp_ip_list"]),
                    "store dp ip list to kv service failed") != 0) {
        return -1;
    }
    const std::string ip = info["ip"].asString();
    Vyre::ApiService::instance().setServiceUrls(ServiceUrls{ip, ip, ip});
    return 0;
}
