#include <memory>

#include "perenna-client/cache/credential_store_service.h"
#include "updater/ksr/db_updaters.h"
#include "updater/updater_log.h"

namespace KSR {

int DBUpdaterV4::update(const std::string& schema)
{
    if (schema == "system_db" && encryptToken() < 0) {
        UPDATER_LOG_ERROR("Failed to encrypt token");
        return -3;
    }
    return 0;
}

bool DBUpdaterV4::readToken(std::string& token)
{
    return readSystemValue(db(), "SELECT value FROM system_db.system_table WHERE key = 'id';", token);
}

bool DBUpdaterV4::writeToken(const std::string& token)
{
    if (execute("UPDATE system_db.system_table SET value = '%q' WHERE key = 'id';", token.c_str()) != 0) {
        UPDATER_LOG_ERROR("Failed to update token string in system table");
        return false;
    }
    return true;
}

int DBUpdaterV4::encryptToken()
{
    const std::string keyString = getDeviceKeyString();
    // A token under an empty key string would be readable by anyone.
    if (keyString.empty()) {
        UPDATER_LOG_ERROR("initialize credential store service failed");
        return -1;
    }
    auto cipher = std::make_unique<AESCipher>(keyString);
    auto store = std::make_unique<Cache::MemoryStore>();
    Cache::MemoryStore* memory = store.get();
    CredentialStoreService& credentials = CredentialStoreService::instance();
    if (credentials.init(cipher.get(), store.get()) < 0) {
        UPDATER_LOG_ERROR("initialize credential store service failed");
        return -1;
    }
    // The credential store owns both now; the memory store is read back below while it still does.
    cipher.release();
    store.release();
    std::string token;
    if (!readToken(token)) {
        UPDATER_LOG_ERROR("Failed to get token string from system db");
        return -1;
    }
    if (token.empty()) {
        UPDATER_LOG_INFO("No token found in system db, skip encrypting token");
        return 0;
    }
    if (credentials.set("id", token) < 0) {
        UPDATER_LOG_ERROR("Failed to set token to credential store");
        return -1;
    }
    std::string encrypted;
    if (memory->get("id", encrypted) < 0) {
        UPDATER_LOG_ERROR("Failed to get encrypted token from memory store");
        return -1;
    }
    if (!writeToken(encrypted)) {
        UPDATER_LOG_ERROR("Failed to update encrypted token string to system db");
        return -1;
    }
    return 0;
}

} // namespace KSR
