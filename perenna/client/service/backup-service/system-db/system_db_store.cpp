/*
 * Puts a cache in front of the key/value table. Reads try the cache first and fill it from the
 * database on a miss; writes go to the database first. The proxy entry takes a separate path: its
 * password is encrypted before storing and decrypted on each read, so both the cache and the table
 * hold the encrypted form.
 */
#include "system-db/system_db_store.h"

#include "orvik/logger.h"
#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "system-db/system_db.h"

namespace Cache {

int SystemDBStore::set(const std::string& key, const std::string& value)
{
    std::string stored = value;
    if (key == CacheKey::ProxyInfo && encryptProxyPassword(stored) != 0) {
        return -1;
    }
    const int result = SystemDB::setValue(key, stored);
    // Cached only once written, so a failed write never shows as stored.
    if (result == 0) {
        _cache.set(key, stored);
    }
    return result;
}

int SystemDBStore::get(const std::string& key, std::string& value)
{
    value.clear();
    // Handled before the general cache lookup, which would return the password still encrypted.
    if (key == CacheKey::ProxyInfo) {
        return decryptProxyPassword(value);
    }
    if (_cache.get(key, value) == 0) {
        return 0;
    }
    const int result = SystemDB::getValue(key, value);
    if (result != 0) {
        return result;
    }
    // An absent key reads as empty text with result 0, and that is cached too, so later reads skip
    // the database until `set` replaces it.
    _cache.set(key, value);
    return 0;
}

int SystemDBStore::encryptProxyPassword(std::string& text)
{
    ProxyInfo proxy;
    ProxyInfo::fromJson(proxy, text);
    // Without a password the text is stored exactly as given, not rewritten through `ProxyInfo`.
    if (proxy.password.empty()) {
        return 0;
    }
    proxy.password = aesEncryptWithKeyString(proxy.password, getDeviceKeyString());
    if (proxy.password.empty()) {
        ORVIK_LOG_ERROR("Failed to encrypt proxy password");
        return -1;
    }
    text = ProxyInfo::toJsonString(proxy);
    return 0;
}

int SystemDBStore::decryptProxyPassword(std::string& value)
{
    std::string stored;
    if (_cache.get(CacheKey::ProxyInfo, stored) != 0) {
        const int result = SystemDB::getValue(CacheKey::ProxyInfo, stored);
        if (result != 0) {
            return result;
        }
        _cache.set(CacheKey::ProxyInfo, stored);
    }
    ProxyInfo proxy;
    ProxyInfo::fromJson(proxy, stored);
    // An empty password was stored unencrypted, so it is not decrypted; past this check, an empty
    // result means failure.
    if (!proxy.password.empty()) {
        proxy.password = aesDecryptWithKeyString(proxy.password, getDeviceKeyString());
        if (proxy.password.empty()) {
            ORVIK_LOG_ERROR("Failed to decrypt proxy password");
            return -1;
        }
    }
    value = ProxyInfo::toJsonString(proxy);
    return 0;
}

} // namespace Cache
