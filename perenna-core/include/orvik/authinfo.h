// The destination of a server or cloud call and the credential that reaches it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

namespace orvik {

// An Azure application credential: a client secret or a certificate key pair.
struct AzureEntraId {
    struct Secret {
        std::string secret;
        bool operator==(const Secret&) const = default;
    };
    struct Certificate {
        std::string publicKey;
        std::string privateKey;
        bool operator==(const Certificate&) const = default;
    };
    using Credential = std::variant<Secret, Certificate>;

    std::string clientId;
    std::string tenantId;
    Credential credential;

    bool hasValidCredential() const;

    std::string serialize() const;
    static AzureEntraId deserialize(const std::string& text);
    // Every part masked.
    std::string debugStr() const;

    bool operator==(const AzureEntraId&) const = default;
};

// The proof with which a destination is reached. Which members a credential must carry depends
// on its type; the constructor checks them.
class AuthCredential {
public:
    enum CredentialType : int32_t {
        NONE = 0,
        NORMAL_SSOID = 1,
        COPY_SSOID = 2,
        FORKED_SSOID = 3,
        ACCESS_KEY = 4,
        CRED_TOKEN = 5,
        AZURE_ENTRA_ID = 6,
        AZURE_CONNECTION_STRING = 7,
    };

    // A certificate that arrived with escaped line breaks ("\\n") is stored as real PEM text.
    AuthCredential(const std::string& credToken, const std::string& ssoId, const std::string& privateKey,
                   const std::string& accessKey, const std::string& secretKey, const std::string& linkKey,
                   const std::optional<std::string>& certificate, const AzureEntraId& azureEntraId,
                   const std::string& azureConnectionString, CredentialType type);

    std::string getCredToken() const { return _credToken; }
    std::string getSsoId() const { return _ssoId; }
    std::string getPrivateKey() const { return _privateKey; }
    std::string getAccessKey() const { return _accessKey; }
    std::string getSecretKey() const { return _secretKey; }
    std::string getLinkKey() const { return _linkKey; }
    std::optional<std::string> getCertificate() const { return _certificate; }
    AzureEntraId getAzureEntraId() const { return _azureEntraId; }
    std::string getAzureConnectionString() const { return _azureConnectionString; }
    CredentialType getType() const { return _type; }

    bool isSsoIdValid() const;
    bool isAccessKeyValid() const;
    bool isCredTokenValid() const;

    // A refreshed token reaches a credential held inside a const AuthInfo.
    void updateCredToken(const std::string& credToken) const { _credToken = credToken; }

    std::string serialize() const;
    static AuthCredential deserialize(const std::string& text);
    // Every secret masked.
    std::string debugStr() const;

    // Identity of a credential: its type and the secrets that make its type valid.
    std::tuple<CredentialType, std::string, std::string, std::string> tied() const
    {
        const bool ssoValid = isSsoIdValid();
        return {_type, ssoValid ? _privateKey : std::string(), ssoValid ? _ssoId : std::string(),
                isCredTokenValid() ? _credToken : std::string()};
    }
    bool operator==(const AuthCredential& other) const { return tied() == other.tied(); }
    bool operator!=(const AuthCredential& other) const { return !(*this == other); }
    bool operator<(const AuthCredential& other) const { return tied() < other.tied(); }

private:
    mutable std::string _credToken;
    std::string _ssoId;
    std::string _privateKey;
    std::string _accessKey;
    std::string _secretKey;
    std::string _linkKey;
    std::optional<std::string> _certificate;
    AzureEntraId _azureEntraId;
    std::string _azureConnectionString;
    CredentialType _type;
};

// Which members each credential type carries; InvalidArgument for a value outside the type.
bool credential_support_sso_id(AuthCredential::CredentialType type);
bool credential_support_access_key(AuthCredential::CredentialType type);
bool credential_support_azure_entra_id(AuthCredential::CredentialType type);
bool credential_support_azure_connection_string(AuthCredential::CredentialType type);

// Who talks to which repository destination with what proof. A plain value: every RPC client
// keeps its own copy.
class AuthInfo {
public:
    enum AuthType : int32_t {
        None = 0,
        Local = 1,
        Vault = 2,
        Krt = 3,
        VyreBackup = 4,
        S3 = 5,
        PeerKrt = 6,
        Azure = 7,
    };

    struct AuthType_traits {
        static std::string to_string_or_throw(AuthType type)
        {
            switch (type) {
            case None:
                return "None";
            case Local:
                return "Local";
            case Vault:
                return "Vault";
            case Krt:
                return "Krt";
            case VyreBackup:
                return "VyreBackup";
            case S3:
                return "S3";
            case PeerKrt:
                return "PeerKrt";
            case Azure:
                return "Azure";
            }
            throw std::runtime_error("AuthType_traits::to_string_or_throw(): invalid argument");
        }
    };

    struct BucketInfo {
        std::string bucket{};
        std::string bucketRegion{};
        bool supportVirtualHost = false;

        std::string debugStr() const;
        auto operator<=>(const BucketInfo&) const = default;
    };

    struct AzureInfo {
        std::string storageAccount{};
        std::string containerName{};
        std::string blobServiceEndpoint{};

        std::string debugStr() const;
        bool operator==(const AzureInfo&) const = default;
    };

    struct DestinationInfo {
        AuthType type = None;
        std::string address{};
        std::string grpcPort{};
        std::string dataChannelPort{};
        std::optional<BucketInfo> bucketInfo{};
        std::optional<std::string> httpProxyServer{};
        std::optional<AzureInfo> azureInfo{};

        std::string serialize() const;
        static DestinationInfo deserialize(const std::string& text);
        // The proxy's user information masked.
        std::string debugStr() const;
    };

    AuthInfo(const std::string& account, const std::string& token, const AuthCredential& cred,
             const DestinationInfo& info);

    // Factories, one per kind of destination; ports and server addresses come from the environment
    // at the time of the call.
    static AuthInfo createApplianceAgentAuthInfo(const std::string& account, const std::string& credToken,
                                                 const std::string& certificate, const std::string& token,
                                                 const std::string& destAddress,
                                                 const std::optional<std::string>& httpProxyServer);
    static AuthInfo createVyreAgentAuthInfo(const std::string& account, const std::string& pkey, const std::string& sso,
                                            const std::string& token, const std::string& destAddress);
    static AuthInfo createVyreInternalAuthInfo(const std::string& account, const std::string& destAddress);
    static AuthInfo createVyreSaasAgentAuthInfo(const std::string& account);
    static AuthInfo createKrmAuthInfo(const std::string& account, const std::string& accessKey,
                                      const std::string& secretKey, const std::string& linkKey,
                                      const std::string& token, const std::string& destAddress,
                                      const std::optional<std::string>& certificate, const std::string& port);
    static AuthInfo createS3AuthInfo(const std::string& account, const std::string& bucket,
                                     const std::string& bucketRegion, bool supportVirtualHost,
                                     const std::string& accessKeyId, const std::string& privateKeyId,
                                     const std::string& linkKey, const std::string& destAddress,
                                     const std::optional<std::string>& certificate);
    static AuthInfo createAzureAuthInfo(const std::string& account, const std::string& storageAccount,
                                        const std::string& containerName, const AzureEntraId& azureEntraId,
                                        const std::string& linkKey, const std::string& blobServiceEndpoint);
    static AuthInfo createAzureConnStrAuthInfo(const std::string& account, const std::string& storageAccount,
                                               const std::string& containerName, const std::string& connectionString,
                                               const std::string& linkKey);
    static AuthInfo createPeerKrtAuthInfo(const std::string& account, const std::string& credToken,
                                          const std::optional<std::string>& certificate, const std::string& token,
                                          const std::string& destAddress, const std::string& port);
    static AuthInfo createLocalAuthInfo(const std::string& account);
    static AuthInfo createLocalAuthInfoWithLinkKey(const std::string& account, const std::string& linkKey);
    static AuthInfo createLocalAuthInfoWithDefaultAccount();

    // The AuthInfo with which backup-service and restore-service calls are made: destinations served
    // through this host's backup server get an internal one aimed at that server.
    static AuthInfo PrepareBackupApiAuth(const AuthInfo& auth);
    static AuthInfo PrepareRestoreApiAuth(const AuthInfo& auth);

    std::string getAccountId() const { return _accountId; }
    std::string getToken() const { return _token; }
    std::string getDestAddress() const { return _destInfo.address; }
    std::string getGrpcPort() const { return _destInfo.grpcPort; }
    AuthType getAuthType() const { return _destInfo.type; }
    std::optional<std::string> getHttpProxyServer() const { return _destInfo.httpProxyServer; }
    DestinationInfo getDestinationInfo() const { return _destInfo; }
    AuthCredential getAuthCredential() const { return _cred; }

    std::string getCredToken() const { return _cred.getCredToken(); }
    std::string getSsoId() const { return _cred.getSsoId(); }
    std::string getPrivateKey() const { return _cred.getPrivateKey(); }
    std::string getAccessKey() const { return _cred.getAccessKey(); }
    std::string getSecretKey() const { return _cred.getSecretKey(); }
    std::string getLinkKey() const { return _cred.getLinkKey(); }
    std::optional<std::string> getCertificate() const { return _cred.getCertificate(); }
    AzureEntraId getAzureEntraId() const { return _cred.getAzureEntraId(); }
    std::string getAzureConnectionString() const { return _cred.getAzureConnectionString(); }
    AuthCredential::CredentialType getCredentialType() const { return _cred.getType(); }
    bool isSsoIdValid() const { return _cred.isSsoIdValid(); }
    bool isAccessKeyValid() const { return _cred.isAccessKeyValid(); }
    bool isCredTokenValid() const { return _cred.isCredTokenValid(); }

    // "address:port", with nothing checked or bracketed.
    std::string getGrpcServerAddress() const { return _destInfo.address + ":" + _destInfo.grpcPort; }
    std::string getDataChannelServerAddress() const { return _destInfo.address + ":" + _destInfo.dataChannelPort; }

    // InvalidArgument when the destination has no bucket or Azure part.
    std::string getBucket() const;
    std::string getBucketRegion() const;
    bool isBucketSupportVirtualHost() const;
    AzureInfo getAzureInfo() const;

    bool isAuthForked() const { return _cred.getType() == AuthCredential::FORKED_SSOID; }
    bool isNativeLogin() const { return _cred.getType() == AuthCredential::COPY_SSOID; }

    // InvalidArgument for an empty token, which leaves the old one in place.
    void setToken(const std::string& token);
    void updateCredToken(const std::string& credToken) const { _cred.updateCredToken(credToken); }

    std::string serialize() const;
    static AuthInfo deserialize(const std::string& text);
    // The account in clear, every secret masked.
    std::string debugStr() const;

    // Ports, Azure info and the secrets the credential's identity leaves out take no part.
    bool operator==(const AuthInfo& other) const { return _tied() == other._tied(); }
    bool operator!=(const AuthInfo& other) const { return !(*this == other); }
    bool operator<(const AuthInfo& other) const { return _tied() < other._tied(); }

private:
    static AuthInfo _createInternalAuthInfo(const std::string& account, const std::string& destAddress,
                                            const std::optional<std::string>& linkKey);

    using Tied = std::tuple<AuthType, std::string, decltype(std::declval<AuthCredential>().tied()), std::string,
                            std::string, std::optional<BucketInfo>, std::optional<std::string>>;
    Tied _tied() const
    {
        return {_destInfo.type,           _accountId, _cred.tied(), _token, _destInfo.address, _destInfo.bucketInfo,
                _destInfo.httpProxyServer};
    }

    std::string _accountId;
    AuthCredential _cred;
    std::string _token;
    DestinationInfo _destInfo;
};

} // namespace orvik
