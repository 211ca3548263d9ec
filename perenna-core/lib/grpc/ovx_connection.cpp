#include "ovx_connection.h"

#include <openssl/crypto.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "grpc/health_api.h"
#include "orvik/crypto/aes_gcm.h"
#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"

namespace DedupEngine::Grpc {

namespace {

constexpr unsigned int UserKeyIdBytes = orvik::crypto::AES_GCM_IV_LEN;
constexpr size_t UserKeyBytes = orvik::crypto::AES_GCM_KEY_LEN;

void wipe(std::string& secret)
{
    // The whole buffer, not only the live characters.
    secret.resize(secret.capacity());
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// Host and port split at the last colon; either may be empty.
std::pair<std::string, std::string> getIpAndPort(const std::string& endpoint)
{
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid endpoint [%s]", endpoint.c_str());
    }
    return {endpoint.substr(0, colon), endpoint.substr(colon + 1)};
}

std::string categoryName(api::StorageCategory category)
{
    const auto* value = api::StorageCategory_descriptor()->FindValueByNumber(category);
    return value != nullptr ? value->name() : std::string();
}

[[noreturn]] void refuseCategory(api::StorageCategory category)
{
    ORVIK_THROW(orvik::exception::InvalidArgument, "storage category [%s] not support", categoryName(category).c_str());
}

// The first endpoint whose backup server answers a health check.
orvik::AuthInfo testDpDestinations(const std::string& account, const api::StorageCredInfo& cred,
                                   const std::optional<std::string>& certificate)
{
    const std::vector<std::string> endpoints(cred.endpoints().begin(), cred.endpoints().end());
    const std::string joined = orvik::fmt::join(endpoints, ",");
    ORVIK_LOG_WARNING("try get dp auth with destination list [%s]", joined.c_str());
    std::exception_ptr sslVerifyFailure;
    for (const std::string& endpoint : endpoints) {
        const auto [host, port] = getIpAndPort(endpoint);
        orvik::AuthInfo candidate =
            orvik::AuthInfo::createPeerKrtAuthInfo(account, cred.cred_token(), certificate, "", host, port);
        HealthApi health(candidate);
        try {
            health.checkConnection();
            ORVIK_LOG_WARNING("test destination[%s] success", host.c_str());
            return candidate;
        } catch (const orvik::exception::SslVerifyFailed& e) {
            ORVIK_LOG_ERROR("test destination[%s] ssl verify failed. [%s]", host.c_str(), e.what());
            if (!sslVerifyFailure) {
                sslVerifyFailure = std::current_exception();
            }
        } catch (const std::exception& e) {
            ORVIK_LOG_ERROR("test destination[%s] failed. [%s]", host.c_str(), e.what());
        } catch (...) {
            ORVIK_LOG_ERROR("test destination unknown failed.");
        }
    }
    ORVIK_LOG_ERROR("all destination [%s] test failed.", joined.c_str());
    if (sslVerifyFailure) {
        std::rethrow_exception(sslVerifyFailure);
    }
    ORVIK_THROW(orvik::exception::NetworkError, "get_dp_auth failed with ip [%s]", joined.c_str());
}

orvik::AuthInfo buildDestination(const api::GetCredResponse& response)
{
    const std::string& account = response.connection_id();
    const std::string& linkKey = response.link_key();
    const api::StorageCredInfo& cred = response.storage_cred_info();
    const std::optional<std::string> certificate =
        cred.has_cert() ? std::optional<std::string>(cred.cert()) : std::nullopt;
    const std::string endpoint0 = cred.endpoints().empty() ? std::string() : cred.endpoints(0);

    switch (cred.storage_category()) {
    case api::S3:
        return orvik::AuthInfo::createS3AuthInfo(account, cred.vault_name(), cred.bucket_region(),
                                                 cred.support_virtual_host(), cred.access_key(), cred.secret_key(),
                                                 linkKey, endpoint0, certificate);
    case api::KRM: {
        const auto [host, port] = getIpAndPort(endpoint0);
        return orvik::AuthInfo::createKrmAuthInfo(account, cred.access_key(), cred.secret_key(), linkKey, "", host,
                                                  certificate, port);
    }
    case api::AZURE: {
        if (!cred.has_azure_info()) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "azure_info is missing in StorageCredInfo");
        }
        const api::AzureInfo& azure = cred.azure_info();
        if (azure.auth_case() == api::AzureInfo::kConnectionString) {
            return orvik::AuthInfo::createAzureConnStrAuthInfo(account, azure.account_name(), azure.container_name(),
                                                               azure.connection_string(), linkKey);
        }
        return orvik::AuthInfo::createAzureAuthInfo(account, azure.account_name(), azure.container_name(),
                                                    toAzureEntraId(azure), linkKey, azure.blob_service_endpoint());
    }
    case api::DP:
        return testDpDestinations(account, cred, certificate);
    default:
        refuseCategory(cred.storage_category());
    }
}

// This agent keeps no transfer agent for object storage: reading a key file there is refused.
[[noreturn]] void refuseObjectStoreKeyFile(orvik::AuthInfo::AuthType authType)
{
    if (authType == orvik::AuthInfo::S3) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "should not initialize s3 ta in agent!");
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "should not initialize azure ta in agent!");
}

} // namespace

ConnectionConfig::~ConnectionConfig()
{
    wipe(vaultKey);
}

orvik::AzureEntraId toAzureEntraId(const api::AzureInfo& protoAzureInfo)
{
    orvik::AzureEntraId entraId;
    entraId.clientId = protoAzureInfo.client_id();
    entraId.tenantId = protoAzureInfo.tenant_id();
    switch (protoAzureInfo.auth_case()) {
    case api::AzureInfo::kSecret:
        entraId.credential = orvik::AzureEntraId::Secret{protoAzureInfo.secret()};
        return entraId;
    case api::AzureInfo::kCertKeyPair:
        entraId.credential = orvik::AzureEntraId::Certificate{protoAzureInfo.cert_key_pair().public_key(),
                                                              protoAzureInfo.cert_key_pair().private_key()};
        return entraId;
    case api::AzureInfo::AUTH_NOT_SET:
        ORVIK_THROW(orvik::exception::InvalidArgument, "azure auth credential not set");
    case api::AzureInfo::kConnectionString:
        ORVIK_THROW(orvik::exception::InvalidArgument, "connection_string cannot be converted to AzureEntraId");
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "invalid azure auth credential. auth[%d]",
                static_cast<int>(protoAzureInfo.auth_case()));
}

StorageInfo getStorageInfo(const api::StorageCredInfo& cred)
{
    StorageInfo info;
    switch (cred.storage_category()) {
    case api::DP:
        info.authType = orvik::AuthInfo::PeerKrt;
        break;
    case api::KRM:
        info.authType = orvik::AuthInfo::Vault;
        break;
    case api::S3:
        info.authType = orvik::AuthInfo::S3;
        break;
    case api::AZURE:
        info.authType = orvik::AuthInfo::Azure;
        break;
    default:
        refuseCategory(cred.storage_category());
    }
    info.sourceServerName = cred.source_server_name();
    info.storageName = cred.storage_name();
    return info;
}

ConnectionInfo get_connection_info(const api::GetCredResponse& response)
{
    ConnectionInfo info(getStorageInfo(response.storage_cred_info()), buildDestination(response));
    info.connectionId = response.connection_id();
    info.connectionType = response.connection_type();
    info.status = response.status();
    info.changeStatusToken = response.change_status_token();
    return info;
}

ConnectionConfig get_connection_config(const api::GetCredResponse& response)
{
    ConnectionConfig config(get_connection_info(response));
    config.encryptionKey =
        OVXApi::GetEncryptedVaultKey(config.auth, response.encryption_key_path(), response.encryption_mode());
    switch (response.encryption_mode()) {
    case api::GetCredResponse::Enabled:
        config.vaultKey = OVXApi::GetVaultKey(response.user_key(), response.user_key_id(), config.encryptionKey);
        break;
    case api::GetCredResponse::Disabled:
        break;
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "encryption mode [%d] not support",
                    static_cast<int>(response.encryption_mode()));
    }
    config.encryptionKeyPath = response.encryption_key_path();
    return config;
}

ConnectionConfig GetConnectionConfigByGetCredResponse(const api::GetCredResponse& response)
{
    return get_connection_config(response);
}

std::string OVXApi::GetVaultKey(const std::string& userKey, const std::string& userKeyId,
                                const std::string& encryptedKeyBase64)
{
    if (userKey.empty() || encryptedKeyBase64.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "userKey.empty [%d] encryptedKeyBase64.empty [%d]",
                    userKey.empty() ? 1 : 0, encryptedKeyBase64.empty() ? 1 : 0);
    }
    if (userKeyId.size() != UserKeyIdBytes) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "userKeyId [%s] size is not equal to crypto_aead_aes256gcm_NPUBBYTES [%u]", userKeyId.c_str(),
                    UserKeyIdBytes);
    }
    // Reading past a shorter key, or ignoring the rest of a longer one, would hide a wrong key.
    if (userKey.size() != UserKeyBytes) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "userKey size [%zu] is not equal to crypto_aead_aes256gcm_KEYBYTES [%zu]", userKey.size(),
                    UserKeyBytes);
    }
    const std::string sealed = orvik::fromBase64(encryptedKeyBase64, orvik::Base64Mode::STANDARD);
    const auto nonce = reinterpret_cast<const uint8_t*>(userKeyId.data());
    const orvik::crypto::OwnedBytes plain =
        orvik::crypto::aes256GcmDecrypt(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(),
                                        reinterpret_cast<const uint8_t*>(userKey.data()),
                                        std::span<const uint8_t, UserKeyIdBytes>(nonce, UserKeyIdBytes));
    std::string vaultKey(reinterpret_cast<const char*>(plain.first.get()), plain.second);
    OPENSSL_cleanse(plain.first.get(), plain.second);
    return vaultKey;
}

std::string OVXApi::GetEncryptedVaultKey(const orvik::AuthInfo& auth,
                                         [[maybe_unused]] const std::string& encryptedKeyPath,
                                         api::GetCredResponse_EncryptionMode encryptionMode)
{
    const orvik::AuthInfo::AuthType authType = auth.getAuthType();
    switch (authType) {
    case orvik::AuthInfo::S3:
    case orvik::AuthInfo::Azure:
        refuseObjectStoreKeyFile(authType);
    case orvik::AuthInfo::None:
    case orvik::AuthInfo::Local:
    case orvik::AuthInfo::Krt:
    case orvik::AuthInfo::VyreBackup:
        ORVIK_THROW(orvik::exception::InvalidArgument, "auth type [%d] not support", static_cast<int>(authType));
    default:
        // No key file is read for the other kinds.
        break;
    }
    if (encryptionMode == api::GetCredResponse::Enabled) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "encryptedKey is empty, but encryption mode is enabled. auth type [%d]",
                    static_cast<int>(authType));
    }
    return {};
}

} // namespace DedupEngine::Grpc
