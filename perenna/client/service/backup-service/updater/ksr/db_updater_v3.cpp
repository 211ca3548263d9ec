#include <agent-backup-utils/crypto-util.h>

#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/cache/credential_store_service.h"
#include "records/json_text.h"
#include "updater/ksr/db_updaters.h"
#include "updater/updater_log.h"

namespace KSR {

namespace {

// IV || ciphertext || tag under the raw MD5 of the machine id, as Base64: the form the key-value store decrypts.
// The IV is random, and the reader takes it from the stored bytes. Empty on failure.
std::string encryptPassword(const std::string& plain)
{
    const std::string machineId = getDeviceKeyString();
    if (machineId.empty()) {
        return {};
    }
    const std::string key = md5Digest(machineId.data(), machineId.size(), false);
    std::string sealed;
    if (!agentbackuputils::Crypto::EncryptAesGcm128(key, plain, sealed)) {
        return {};
    }
    return base64EncodeString(sealed.data(), sealed.size());
}

} // namespace

int DBUpdaterV3::update(const std::string& schema)
{
    if (schema == "system_db" && encryptProxyPassword() < 0) {
        UPDATER_LOG_ERROR("Failed to update proxy password");
        return -3;
    }
    return 0;
}

bool DBUpdaterV3::readProxyInfo(std::string& text)
{
    return readSystemValue(db(), "SELECT value FROM system_db.system_table WHERE key = 'proxy_info';", text);
}

bool DBUpdaterV3::loadProxyInfo(Json::Value& proxy)
{
    proxy.clear();
    std::string text;
    if (!readProxyInfo(text)) {
        UPDATER_LOG_ERROR("select proxy info from config failed");
        return false;
    }
    if (!text.empty()) {
        proxy = parseJson(text);
    }
    return true;
}

int DBUpdaterV3::encryptProxyPassword()
{
    Json::Value proxy(Json::objectValue);
    if (!loadProxyInfo(proxy)) {
        UPDATER_LOG_ERROR("Failed to get proxy password from proxy info");
        return -1;
    }
    if (!proxy.isObject() || proxy.empty() || !proxy["password"].isString()) {
        return 0;
    }
    const std::string password = proxy["password"].asString();
    if (password.empty()) {
        return 0;
    }
    const std::string stored = encryptPassword(twofishDecryptFromBase64(password));
    if (stored.empty()) {
        UPDATER_LOG_ERROR("Failed to encrypt password");
        return -1;
    }
    proxy["password"] = stored;
    if (execute("UPDATE system_db.system_table SET value = '%q' WHERE key = 'proxy_info';",
                jsonToString(proxy).c_str()) != 0) {
        UPDATER_LOG_ERROR("Failed to update proxy_info in system table");
        return -1;
    }
    return 0;
}

} // namespace KSR
