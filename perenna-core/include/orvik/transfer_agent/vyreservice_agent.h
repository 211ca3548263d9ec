// Client of the cloud's account-level services: account keys, repository keys and data keys,
// file deletion and compaction, quota projects.
#pragma once

#include <json/value.h>
#include <time.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/transfer_agent/restclient/connection.h"

namespace orvik {

struct RegisterParams {
    std::string publicKeyPem;
    std::string passwdEncPrivateKey;
    std::string recoveryEncPrivateKey;
    std::string encPasswdVT;
    std::string encRecoveryVT;
    std::string encSharedKey;
    std::string encRecoveryKey;
};

struct SharedKeyInfo {
    std::string aesKeyId;
    std::string aesKey;
    std::string aesNonce;
    std::string rsaKeyID;
    std::string privateKey;
    std::string privateNonce;
    std::string publicKey;
    time_t createTime = 0;
};

struct VerifyResult {
    std::string publicKey;
    std::string encryptPrivateKey;
    std::string iv;
    std::list<SharedKeyInfo> encryptSharedKeys;
};

struct PrivateKeyInfo {
    uint64_t privateKeyId = 0;
    std::string encPrivateKey;
    std::string masterKeyId;
};

struct Project {
    std::string accountId;
    std::string id;
    Json::Value metadata;
    std::string product;
    uint64_t quota = 0;
    uint64_t usedBytes = 0;
};

// Data-key ids asked for in one request, so that its URL stays bounded.
inline constexpr size_t DataKeyIdsPerRequest = 100;
inline constexpr uint32_t Pbkdf2LoopCount = 100000;

class VyreServiceAgent {
public:
    class Impl : public RestClient::Connection {
    public:
        using RestClient::Connection::Connection;
    };

    // InvalidArgument "accountId empty".
    VyreServiceAgent(const AuthInfo& auth, const std::string& url);
    virtual ~VyreServiceAgent();
    VyreServiceAgent(const VyreServiceAgent&) = delete;
    VyreServiceAgent& operator=(const VyreServiceAgent&) = delete;

    // Account key service.
    static std::string getAccountEmail(const AuthInfo& auth);
    // (account verification text, recovery verification text)
    static std::pair<std::string, std::string> preRegisterKey(const AuthInfo& auth);
    static std::string registerKey(const AuthInfo& auth, const RegisterParams& params);
    // (cipher bytes, IV bytes, salt, key iteration count)
    static std::tuple<std::string, std::string, std::string, uint32_t> preVerify(const AuthInfo& auth);
    static VerifyResult verify(const AuthInfo& auth, const std::string& verificationText);

    // Repository keys and data keys.
    static std::pair<uint64_t, std::string> getPublicKey(const AuthInfo& auth);
    static std::list<PrivateKeyInfo> getEncryptPrivateKey(const AuthInfo& auth);
    static void setAsymmetricKey(const AuthInfo& auth, const std::string& publicKey, const std::string& encPrivateKey,
                                 const std::string& masterKeyId);
    static std::map<uint64_t, std::string> getEncryptDataKey(const AuthInfo& auth,
                                                             const std::set<uint64_t>& dataKeyIds);

    // Deletion and compaction of repository files.
    static void deleteFile(const AuthInfo& auth, const std::list<Path>& filePaths, bool updateQuota);
    static void deleteVersion(const AuthInfo& auth, const std::list<Path>& filePaths);
    static void deleteVersionV2(const AuthInfo& auth, const std::list<Path>& filePaths, uint64_t delay,
                                bool updateQuota);
    static std::vector<std::string> getCompactSyncList(const AuthInfo& auth, const std::vector<std::string>& filePaths);

    // Quota service, with the service user and password of VYREQUOTA_USER and VYREQUOTA_PASSWD.
    static void updateQuota(const std::string& projectId, const std::string& targetId, uint64_t usedBytes,
                            int retryTimes);
    static Project getProject(const std::string& projectId, int retryTimes);
    static Json::Value listProject(const std::string& accountId, int retryTimes);
    static std::string getProjectId(const std::string& accountId);

protected:
    const AuthInfo _auth;
    const std::string _url;
    std::unique_ptr<Impl> _pVyreK8s;
};

// Prints the identity service's record of the account to standard output.
void getVyreAuthUser(const AuthInfo& auth);
// "base64(iv)@base64(cipher)" as (cipher, 16-byte IV) or (cipher, 12-byte nonce).
std::pair<std::string, std::string> splitCipherIV(const std::string& cipherText);
std::pair<std::string, std::string> splitCipherNonce(const std::string& cipherText);

} // namespace orvik
