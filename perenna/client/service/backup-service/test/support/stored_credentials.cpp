#include "stored_credentials.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent-backup-utils/platform/device-info.h"
#include "palisor/testing/stored_strings.h"
#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "system-db/system_db.h"
#include "system-db/system_db_store.h"

namespace service_test {

namespace {

const std::vector<std::string> kSecrets = {"device-token-1", "private-key-2", "recovery-password-3", "proxy-password-4",
                                           "jwt-token-5"};

std::string hostKey()
{
    agentbackuputils::DeviceInfo::getInstance().initialize();
    const std::string key = getDeviceKeyString();
    EXPECT_FALSE(key.empty()) << "the host has a machine id";
    return key;
}

} // namespace

void storeEveryCredential(const std::string& database)
{
    ASSERT_EQ(SystemDB::initialize(database), 0);
    ASSERT_EQ(CredentialStoreService::instance().init(new AESCipher(hostKey()), new Cache::SystemDBStore), 0);
    EXPECT_EQ(CredentialStoreService::instance().set(CacheKey::AccessToken, kSecrets[0]), 0);
    EXPECT_EQ(CredentialStoreService::instance().set(CacheKey::PrivateKey, kSecrets[1]), 0);
    EXPECT_EQ(CredentialStoreService::instance().set(CacheKey::RecoveryPassword, kSecrets[2]), 0);
    const ProxyInfo proxy{true, true, "proxy.lan", 3128, "proxy-user", kSecrets[3]};
    EXPECT_EQ(Cache::SystemDBStore().set(CacheKey::ProxyInfo, ProxyInfo::toJsonString(proxy)), 0);
    EXPECT_EQ(SystemDB::setValue(CacheKey::JwtToken, kSecrets[4]), 0);
    SystemDB::deinitialize();
}

std::set<std::string> credentialsIn(const std::string& database)
{
    const std::string key = hostKey();
    std::set<std::string> found;
    for (const std::string& text : palisor::testing::storedStrings(database)) {
        const std::string opened = aesDecryptWithKeyString(text, key);
        if (!opened.empty()) {
            found.insert(opened);
        }
        for (const std::string& secret : kSecrets) {
            if (text.find(secret) != std::string::npos) {
                found.insert(secret);
            }
        }
    }
    return found;
}

} // namespace service_test
