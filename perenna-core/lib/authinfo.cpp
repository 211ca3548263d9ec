#include "orvik/authinfo.h"

#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/util/sprintf.h"

namespace orvik {

namespace {

using exception::InvalidArgument;
using Grpc::LogMsgProcessor;

// The four answers of one credential type: sso id, access key, Entra ID, connection string.
struct CredentialSupport {
    bool ssoId;
    bool accessKey;
    bool azureEntraId;
    bool azureConnectionString;
};

CredentialSupport credentialSupport(AuthCredential::CredentialType type)
{
    switch (type) {
    case AuthCredential::NONE:
        return {false, false, false, false};
    case AuthCredential::NORMAL_SSOID:
    case AuthCredential::COPY_SSOID:
    case AuthCredential::FORKED_SSOID:
        return {true, false, false, false};
    case AuthCredential::ACCESS_KEY:
        return {false, true, false, false};
    case AuthCredential::CRED_TOKEN:
        return {false, false, false, false};
    case AuthCredential::AZURE_ENTRA_ID:
        return {false, false, true, false};
    case AuthCredential::AZURE_CONNECTION_STRING:
        return {false, false, false, true};
    }
    ORVIK_THROW(InvalidArgument, "unknown credential type[%d]", static_cast<int>(type));
}

// Keys and certificates are masked without their line breaks, so one PEM text gives one mask
// whatever its line ending.
std::string maskWithoutNewlines(const std::string& value)
{
    return LogMsgProcessor::MaskValue(fmt::replace(value, "\n", "", true));
}

} // namespace

bool credential_support_sso_id(AuthCredential::CredentialType type)
{
    return credentialSupport(type).ssoId;
}

bool credential_support_access_key(AuthCredential::CredentialType type)
{
    return credentialSupport(type).accessKey;
}

bool credential_support_azure_entra_id(AuthCredential::CredentialType type)
{
    return credentialSupport(type).azureEntraId;
}

bool credential_support_azure_connection_string(AuthCredential::CredentialType type)
{
    return credentialSupport(type).azureConnectionString;
}

bool AzureEntraId::hasValidCredential() const
{
    if (const auto* secret = std::get_if<Secret>(&credential)) {
        return !secret->secret.empty();
    }
    const auto& certificate = std::get<Certificate>(credential);
    return !certificate.publicKey.empty() && !certificate.privateKey.empty();
}

std::string AzureEntraId::debugStr() const
{
    std::string text = util::sprintf("clientId[%s] tenantId[%s]", LogMsgProcessor::MaskValue(clientId).c_str(),
                                     LogMsgProcessor::MaskValue(tenantId).c_str());
    if (const auto* secret = std::get_if<Secret>(&credential)) {
        return text + util::sprintf(" secret[%s]", LogMsgProcessor::MaskValue(secret->secret).c_str());
    }
    const auto& certificate = std::get<Certificate>(credential);
    return text + util::sprintf(" publicKey[%s] privateKey[%s]", maskWithoutNewlines(certificate.publicKey).c_str(),
                                maskWithoutNewlines(certificate.privateKey).c_str());
}

AuthCredential::AuthCredential(const std::string& credToken, const std::string& ssoId, const std::string& privateKey,
                               const std::string& accessKey, const std::string& secretKey, const std::string& linkKey,
                               const std::optional<std::string>& certificate, const AzureEntraId& azureEntraId,
                               const std::string& azureConnectionString, CredentialType type)
    : _credToken(credToken), _ssoId(ssoId), _privateKey(privateKey), _accessKey(accessKey), _secretKey(secretKey),
      _linkKey(linkKey),
      _certificate(certificate ? std::optional(fmt::replace(*certificate, "\\n", "\n", true)) : std::nullopt),
      _azureEntraId(azureEntraId), _azureConnectionString(azureConnectionString), _type(type)
{
    const int typeValue = static_cast<int>(_type);
    const CredentialSupport support = credentialSupport(_type);
    if (support.ssoId) {
        if (_ssoId.empty()) {
            ORVIK_THROW(InvalidArgument, "AuthCredential type[%d] not set ssoid", typeValue);
        }
        if (_privateKey.empty()) {
            ORVIK_THROW(InvalidArgument, "AuthCredential type[%d] not set private key", typeValue);
        }
    }
    if (support.accessKey) {
        if (_accessKey.empty()) {
            ORVIK_THROW(InvalidArgument, "AuthCredential type[%d] not set accessKey", typeValue);
        }
        if (_secretKey.empty()) {
            ORVIK_THROW(InvalidArgument, "AuthCredential type[%d] not set secretKey", typeValue);
        }
    }
    if (support.azureConnectionString && _azureConnectionString.empty()) {
        ORVIK_THROW(InvalidArgument, "AuthCredential type[%d] not set azure connection string", typeValue);
    }
    if (support.azureEntraId &&
        (_azureEntraId.clientId.empty() || _azureEntraId.tenantId.empty() || !_azureEntraId.hasValidCredential())) {
        ORVIK_THROW(InvalidArgument,
                    "AuthCredential type[%d] has invalid Entra ID credential, clientId, tenantId and either secret "
                    "or certificate is required",
                    typeValue);
    }
}

bool AuthCredential::isSsoIdValid() const
{
    return credential_support_sso_id(_type) && !_ssoId.empty() && !_privateKey.empty();
}

bool AuthCredential::isAccessKeyValid() const
{
    return credential_support_access_key(_type) && !_accessKey.empty() && !_secretKey.empty();
}

bool AuthCredential::isCredTokenValid() const
{
    credentialSupport(_type); // rejects an unknown type
    return _type == CRED_TOKEN && !_credToken.empty() && _certificate && !_certificate->empty();
}

std::string AuthCredential::debugStr() const
{
    const CredentialSupport support = credentialSupport(_type);
    const std::string certificate = _certificate ? maskWithoutNewlines(*_certificate) : "null";
    const std::string entraId = support.azureEntraId ? _azureEntraId.debugStr() : "N/A";
    const std::string connectionString =
        support.azureConnectionString ? LogMsgProcessor::MaskValue(_azureConnectionString) : "N/A";
    return util::sprintf(
        "credToken[%s] ssoId[%s] privateKey[%s] accessKey[%s] secretKey[%s] linkKey[%s] certificate[%s] "
        "azureEntraId[%s] azureConnStr[%s] type[%d]",
        LogMsgProcessor::MaskValue(_credToken).c_str(), LogMsgProcessor::MaskValue(_ssoId).c_str(),
        LogMsgProcessor::MaskValue(_privateKey).c_str(), LogMsgProcessor::MaskValue(_accessKey).c_str(),
        LogMsgProcessor::MaskValue(_secretKey).c_str(), LogMsgProcessor::MaskValue(_linkKey).c_str(),
        certificate.c_str(), entraId.c_str(), connectionString.c_str(), static_cast<int>(_type));
}

std::string AuthInfo::BucketInfo::debugStr() const
{
    return util::sprintf("bucket[%s] region[%s] supportVirtualHost[%s]", bucket.c_str(), bucketRegion.c_str(),
                         supportVirtualHost ? "true" : "false");
}

std::string AuthInfo::AzureInfo::debugStr() const
{
    return util::sprintf("storageAccount[%s] containerName[%s] blobServiceEndpoint[%s]", storageAccount.c_str(),
                         containerName.c_str(), blobServiceEndpoint.c_str());
}

std::string AuthInfo::DestinationInfo::debugStr() const
{
    const std::string bucket = bucketInfo ? bucketInfo->debugStr() : "N/A";
    const std::string azure = azureInfo ? azureInfo->debugStr() : "N/A";
    const std::string proxy = httpProxyServer ? LogMsgProcessor::MaskProxyUserInfo(*httpProxyServer) : "";
    return util::sprintf("address[%s] bucketInfo[%s] azureInfo[%s] grpcPort[%s] dataChannelPort[%s] type[%d] "
                         "httpProxy[%s]",
                         address.c_str(), bucket.c_str(), azure.c_str(), grpcPort.c_str(), dataChannelPort.c_str(),
                         static_cast<int>(type), proxy.c_str());
}

AuthInfo::AuthInfo(const std::string& account, const std::string& token, const AuthCredential& cred,
                   const DestinationInfo& info)
    : _accountId(account), _cred(cred), _token(token), _destInfo(info)
{}

std::string AuthInfo::getBucket() const
{
    if (!_destInfo.bucketInfo) {
        ORVIK_THROW(InvalidArgument, "no bucket info");
    }
    return _destInfo.bucketInfo->bucket;
}

std::string AuthInfo::getBucketRegion() const
{
    if (!_destInfo.bucketInfo) {
        ORVIK_THROW(InvalidArgument, "no bucket info");
    }
    return _destInfo.bucketInfo->bucketRegion;
}

bool AuthInfo::isBucketSupportVirtualHost() const
{
    if (!_destInfo.bucketInfo) {
        ORVIK_THROW(InvalidArgument, "no bucket info");
    }
    return _destInfo.bucketInfo->supportVirtualHost;
}

AuthInfo::AzureInfo AuthInfo::getAzureInfo() const
{
    if (!_destInfo.azureInfo) {
        ORVIK_THROW(InvalidArgument, "no azure info");
    }
    return *_destInfo.azureInfo;
}

void AuthInfo::setToken(const std::string& token)
{
    if (token.empty()) {
        ORVIK_THROW(InvalidArgument, "no token");
    }
    _token = token;
}

std::string AuthInfo::debugStr() const
{
    return util::sprintf("account[%s] token[%s] credential[%s] destInfo[%s]", _accountId.c_str(),
                         LogMsgProcessor::MaskValue(_token).c_str(), _cred.debugStr().c_str(),
                         _destInfo.debugStr().c_str());
}

} // namespace orvik
