#include "orvik/authinfo.h"
#include "orvik/env.h"
#include "orvik/env_settings.h"

namespace orvik {

namespace {

constexpr const char* LoopbackHost = "localhost";

// The members a factory sets; the rest stay empty.
struct CredentialParts {
    std::string credToken{};
    std::string ssoId{};
    std::string privateKey{};
    std::string accessKey{};
    std::string secretKey{};
    std::string linkKey{};
    std::optional<std::string> certificate{};
    AzureEntraId azureEntraId{};
    std::string azureConnectionString{};
};

AuthCredential makeCredential(AuthCredential::CredentialType type, const CredentialParts& parts = {})
{
    return AuthCredential(parts.credToken, parts.ssoId, parts.privateKey, parts.accessKey, parts.secretKey,
                          parts.linkKey, parts.certificate, parts.azureEntraId, parts.azureConnectionString, type);
}

AuthInfo::DestinationInfo makeDestination(AuthInfo::AuthType type, const std::string& address,
                                          const std::string& grpcPort, const std::string& dataChannelPort)
{
    AuthInfo::DestinationInfo info;
    info.type = type;
    info.address = address;
    info.grpcPort = grpcPort;
    info.dataChannelPort = dataChannelPort;
    return info;
}

AuthInfo::DestinationInfo makeDefaultPortDestination(AuthInfo::AuthType type, const std::string& address)
{
    return makeDestination(type, address, getDefaultGrpcPort(), getDefaultDataChannelPort());
}

bool isServedByLocalBackupServer(AuthInfo::AuthType type)
{
    return type == AuthInfo::Local || type == AuthInfo::S3 || type == AuthInfo::Azure;
}

} // namespace

AuthInfo AuthInfo::createApplianceAgentAuthInfo(const std::string& account, const std::string& credToken,
                                                const std::string& certificate, const std::string& token,
                                                const std::string& destAddress,
                                                const std::optional<std::string>& httpProxyServer)
{
    const std::string port = getDefaultNginxPort();
    DestinationInfo info = makeDestination(Krt, destAddress, port, port);
    info.httpProxyServer = httpProxyServer;
    return AuthInfo(account, token,
                    makeCredential(AuthCredential::CRED_TOKEN, {.credToken = credToken, .certificate = certificate}),
                    info);
}

AuthInfo AuthInfo::createVyreAgentAuthInfo(const std::string& account, const std::string& pkey, const std::string& sso,
                                           const std::string& token, const std::string& destAddress)
{
    const std::string port = getVyreTraefikGrpcPort();
    return AuthInfo(account, token, makeCredential(AuthCredential::NORMAL_SSOID, {.ssoId = sso, .privateKey = pkey}),
                    makeDestination(VyreBackup, destAddress, port, port));
}

AuthInfo AuthInfo::createVyreInternalAuthInfo(const std::string& account, const std::string& destAddress)
{
    return AuthInfo(account, "", makeCredential(AuthCredential::NONE),
                    makeDefaultPortDestination(VyreBackup, destAddress));
}

AuthInfo AuthInfo::createVyreSaasAgentAuthInfo(const std::string& account)
{
    const std::string address = process::getRequiredEnv("DEDUP_SERVER_ADDRESS");
    const std::string port = getVyreTraefikGrpcPort();
    return AuthInfo(account, "", makeCredential(AuthCredential::NONE),
                    makeDestination(VyreBackup, address, port, port));
}

AuthInfo AuthInfo::createKrmAuthInfo(const std::string& account, const std::string& accessKey,
                                     const std::string& secretKey, const std::string& linkKey, const std::string& token,
                                     const std::string& destAddress, const std::optional<std::string>& certificate,
                                     const std::string& port)
{
    return AuthInfo(
        account, token,
        makeCredential(
            AuthCredential::ACCESS_KEY,
            {.accessKey = accessKey, .secretKey = secretKey, .linkKey = linkKey, .certificate = certificate}),
        makeDestination(Vault, destAddress, port, port));
}

AuthInfo AuthInfo::createS3AuthInfo(const std::string& account, const std::string& bucket,
                                    const std::string& bucketRegion, bool supportVirtualHost,
                                    const std::string& accessKeyId, const std::string& privateKeyId,
                                    const std::string& linkKey, const std::string& destAddress,
                                    const std::optional<std::string>& certificate)
{
    DestinationInfo info = makeDefaultPortDestination(S3, destAddress);
    info.bucketInfo = BucketInfo{bucket, bucketRegion, supportVirtualHost};
    return AuthInfo(
        account, "",
        makeCredential(
            AuthCredential::ACCESS_KEY,
            {.accessKey = accessKeyId, .secretKey = privateKeyId, .linkKey = linkKey, .certificate = certificate}),
        info);
}

AuthInfo AuthInfo::createAzureAuthInfo(const std::string& account, const std::string& storageAccount,
                                       const std::string& containerName, const AzureEntraId& azureEntraId,
                                       const std::string& linkKey, const std::string& blobServiceEndpoint)
{
    DestinationInfo info = makeDestination(Azure, "", "", "");
    info.azureInfo = AzureInfo{storageAccount, containerName, blobServiceEndpoint};
    return AuthInfo(account, "",
                    makeCredential(AuthCredential::AZURE_ENTRA_ID, {.linkKey = linkKey, .azureEntraId = azureEntraId}),
                    info);
}

AuthInfo AuthInfo::createAzureConnStrAuthInfo(const std::string& account, const std::string& storageAccount,
                                              const std::string& containerName, const std::string& connectionString,
                                              const std::string& linkKey)
{
    DestinationInfo info = makeDestination(Azure, "", "", "");
    info.azureInfo = AzureInfo{storageAccount, containerName, ""};
    return AuthInfo(account, "",
                    makeCredential(AuthCredential::AZURE_CONNECTION_STRING,
                                   {.linkKey = linkKey, .azureConnectionString = connectionString}),
                    info);
}

AuthInfo AuthInfo::createPeerKrtAuthInfo(const std::string& account, const std::string& credToken,
                                         const std::optional<std::string>& certificate, const std::string& token,
                                         const std::string& destAddress, const std::string& port)
{
    return AuthInfo(account, token,
                    makeCredential(AuthCredential::CRED_TOKEN, {.credToken = credToken, .certificate = certificate}),
                    makeDestination(PeerKrt, destAddress, port, port));
}

AuthInfo AuthInfo::_createInternalAuthInfo(const std::string& account, const std::string& destAddress,
                                           const std::optional<std::string>& linkKey)
{
    return AuthInfo(account, "", makeCredential(AuthCredential::NONE, {.linkKey = linkKey.value_or("")}),
                    makeDefaultPortDestination(Local, destAddress));
}

AuthInfo AuthInfo::createLocalAuthInfo(const std::string& account)
{
    return _createInternalAuthInfo(account, LoopbackHost, std::nullopt);
}

AuthInfo AuthInfo::createLocalAuthInfoWithLinkKey(const std::string& account, const std::string& linkKey)
{
    return _createInternalAuthInfo(account, LoopbackHost, linkKey);
}

AuthInfo AuthInfo::createLocalAuthInfoWithDefaultAccount()
{
    return AuthInfo(getDefaultAccount(), "", makeCredential(AuthCredential::NONE), makeDestination(Local, "", "", ""));
}

AuthInfo AuthInfo::PrepareBackupApiAuth(const AuthInfo& auth)
{
    if (!isServedByLocalBackupServer(auth.getAuthType())) {
        return auth;
    }
    AuthInfo internal = _createInternalAuthInfo(auth.getAccountId(), getBackupServerAddress(), auth.getLinkKey());
    if (!auth.getToken().empty()) {
        internal.setToken(auth.getToken());
    }
    return internal;
}

AuthInfo AuthInfo::PrepareRestoreApiAuth(const AuthInfo& auth)
{
    if (!isServedByLocalBackupServer(auth.getAuthType())) {
        return auth;
    }
    AuthInfo internal = _createInternalAuthInfo(auth.getAccountId(), getRestoreServerAddress(), std::nullopt);
    if (!auth.getToken().empty()) {
        internal.setToken(auth.getToken());
    }
    return internal;
}

} // namespace orvik
