#include <json/value.h>

#include <algorithm>
#include <climits>

#include "orvik/authinfo.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"

// The JSON documents of AuthInfo and its parts. The nested credential, destination and Entra ID
// documents travel as strings holding their own text; bucket and Azure info as real objects.
namespace orvik {

namespace {

using exception::InvalidArgument;

// The generic readers quote the whole document in their errors. These documents hold secrets, so
// their errors name only the document or the member.
Json::Value parseDocument(const std::string& text, const char* document)
{
    try {
        return fmt::to_json(text);
    } catch (const InvalidArgument&) {
        ORVIK_THROW(InvalidArgument, "parse %s failed, invalid json", document);
    }
}

template <typename Reader> auto readMember(Reader reader, const Json::Value& json, const char* key)
{
    try {
        return reader(json, key);
    } catch (const InvalidArgument&) {
        ORVIK_THROW(InvalidArgument, "parse json failed, member [%s] is missing or invalid", key);
    }
}

std::string requiredStr(const Json::Value& json, const char* key)
{
    return readMember(fmt::get_str_member, json, key);
}

std::optional<std::string> optionalStr(const Json::Value& json, const char* key)
{
    return readMember(fmt::tryGetStrMember, json, key);
}

uint64_t requiredUint64(const Json::Value& json, const char* key)
{
    return readMember(fmt::get_uint64_member, json, key);
}

bool requiredBool(const Json::Value& json, const char* key)
{
    return readMember(fmt::get_bool_member, json, key);
}

std::optional<Json::Value> optionalObject(const Json::Value& json, const char* key)
{
    return readMember(fmt::tryGetJsonMember, json, key);
}

} // namespace

std::string AzureEntraId::serialize() const
{
    Json::Value json(Json::objectValue);
    json["client_id"] = clientId;
    json["tenant_id"] = tenantId;
    if (const auto* secret = std::get_if<Secret>(&credential)) {
        json["secret"] = secret->secret;
    } else {
        const auto& certificate = std::get<Certificate>(credential);
        json["public_key"] = certificate.publicKey;
        json["private_key"] = certificate.privateKey;
    }
    return fmt::to_string(json);
}

AzureEntraId AzureEntraId::deserialize(const std::string& text)
{
    const Json::Value json = parseDocument(text, "azure entra id");
    AzureEntraId entraId;
    entraId.clientId = requiredStr(json, "client_id");
    entraId.tenantId = requiredStr(json, "tenant_id");
    const auto secret = optionalStr(json, "secret");
    const auto publicKey = optionalStr(json, "public_key");
    const auto privateKey = optionalStr(json, "private_key");
    if (publicKey && privateKey) {
        entraId.credential = Certificate{*publicKey, *privateKey};
    } else if (secret) {
        entraId.credential = Secret{*secret};
    } else {
        ORVIK_THROW(InvalidArgument, "Invalid AzureEntraId format: missing credential fields");
    }
    return entraId;
}

std::string AuthCredential::serialize() const
{
    Json::Value json(Json::objectValue);
    json["cred_token_str"] = _credToken;
    json["sso_id"] = _ssoId;
    json["private_key"] = _privateKey;
    json["access_key"] = _accessKey;
    json["secret_key"] = _secretKey;
    json["link_key"] = _linkKey;
    if (_certificate) {
        json["certificate"] = *_certificate;
    }
    json["azure_entra_id"] = _azureEntraId.serialize();
    json["azure_connection_string"] = _azureConnectionString;
    json["credential_type"] = Json::UInt(_type);
    return fmt::to_string(json);
}

AuthCredential AuthCredential::deserialize(const std::string& text)
{
    const Json::Value json = parseDocument(text, "auth credential");
    const std::string credToken = requiredStr(json, "cred_token_str");
    const std::string ssoId = requiredStr(json, "sso_id");
    const std::string privateKey = requiredStr(json, "private_key");
    const std::string accessKey = requiredStr(json, "access_key");
    const std::string secretKey = requiredStr(json, "secret_key");
    const std::string linkKey = requiredStr(json, "link_key");
    const auto certificate = optionalStr(json, "certificate");
    // A value beyond the type stays unknown instead of wrapping onto a known type.
    const auto type = static_cast<CredentialType>(std::min<uint64_t>(requiredUint64(json, "credential_type"), INT_MAX));
    const AzureEntraId entraId = AzureEntraId::deserialize(requiredStr(json, "azure_entra_id"));
    const std::string connectionString = requiredStr(json, "azure_connection_string");
    return AuthCredential(credToken, ssoId, privateKey, accessKey, secretKey, linkKey, certificate, entraId,
                          connectionString, type);
}

std::string AuthInfo::DestinationInfo::serialize() const
{
    Json::Value json(Json::objectValue);
    json["address"] = address;
    json["grpc_port"] = grpcPort;
    json["data_channel_port"] = dataChannelPort;
    json["dest_type"] = Json::UInt(static_cast<uint32_t>(type));
    if (httpProxyServer) {
        json["http_proxy_server"] = *httpProxyServer;
    }
    if (bucketInfo) {
        Json::Value bucket(Json::objectValue);
        bucket["bucket"] = bucketInfo->bucket;
        bucket["bucket_region"] = bucketInfo->bucketRegion;
        bucket["support_virtual_host"] = bucketInfo->supportVirtualHost;
        json["bucket_info"] = bucket;
    }
    if (azureInfo) {
        Json::Value azure(Json::objectValue);
        azure["storage_account"] = azureInfo->storageAccount;
        azure["container_name"] = azureInfo->containerName;
        azure["blob_service_endpoint"] = azureInfo->blobServiceEndpoint;
        json["azure_info"] = azure;
    }
    return fmt::to_string(json);
}

AuthInfo::DestinationInfo AuthInfo::DestinationInfo::deserialize(const std::string& text)
{
    const Json::Value json = parseDocument(text, "destination info");
    DestinationInfo info;
    info.address = requiredStr(json, "address");
    info.grpcPort = requiredStr(json, "grpc_port");
    info.dataChannelPort = requiredStr(json, "data_channel_port");
    info.type = static_cast<AuthType>(static_cast<uint32_t>(requiredUint64(json, "dest_type")));
    info.httpProxyServer = optionalStr(json, "http_proxy_server");
    if (const auto bucket = optionalObject(json, "bucket_info")) {
        info.bucketInfo = BucketInfo{requiredStr(*bucket, "bucket"), requiredStr(*bucket, "bucket_region"),
                                     requiredBool(*bucket, "support_virtual_host")};
    }
    if (const auto azure = optionalObject(json, "azure_info")) {
        info.azureInfo = AzureInfo{requiredStr(*azure, "storage_account"), requiredStr(*azure, "container_name"),
                                   optionalStr(*azure, "blob_service_endpoint").value_or("")};
    }
    return info;
}

std::string AuthInfo::serialize() const
{
    Json::Value json(Json::objectValue);
    json["account"] = _accountId;
    json["token"] = _token;
    json["auth_credential"] = _cred.serialize();
    json["dest_info"] = _destInfo.serialize();
    return fmt::to_string(json);
}

AuthInfo AuthInfo::deserialize(const std::string& text)
{
    const Json::Value json = parseDocument(text, "auth info");
    const std::string account = requiredStr(json, "account");
    const std::string token = requiredStr(json, "token");
    const std::string credentialText = requiredStr(json, "auth_credential");
    const std::string destinationText = requiredStr(json, "dest_info");
    const AuthCredential cred = AuthCredential::deserialize(credentialText);
    const DestinationInfo info = DestinationInfo::deserialize(destinationText);
    return AuthInfo(account, token, cred, info);
}

} // namespace orvik
