// Key material of a cloud destination: wrapping a key under an AES key, proving a key password to
// the account service, the account's RSA master key pairs, and unwrapping a stream's top-level key.
#pragma once

#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "orvik/authinfo.h"
#include "orvik/transfer_agent/vyreservice_agent.h"
#include "zelmdedup-engine/util/crypto_key.h"

namespace DedupAgent::Backup::VyreKeyService {

// One RSA master key pair of the account, both keys in PEM form.
struct MasterKeyInfo {
    std::string id;
    std::string privateKey;
    std::string publicKey;
    time_t createTime = 0;
};

// "base64(iv)@base64(AES-256-CBC of key)" under the 32-byte `aesKey` and a fresh IV.
std::string aesEncryptKey(const std::string& key, const std::string& aesKey);
// The account's key sets and the 32-byte key derived from `password`; a wrong password throws
// InvalidDecryptPassword.
std::pair<orvik::VerifyResult, std::string> verifyPassword(const orvik::AuthInfo& auth, const std::string& password);
// In the order the account service lists its key sets.
std::list<MasterKeyInfo> getAllMasterKey(const orvik::AuthInfo& auth, const std::string& password);
// Unwraps "base64(nonce)@base64(RSA-OAEP-wrapped AES key)@base64(AES-256-GCM ciphertext and tag)"
// with master key `masterKeyId`.
std::unique_ptr<DedupEngine::DecryptKey> decryptTopLevelKey(const orvik::AuthInfo& auth, const std::string& password,
                                                            const std::string& masterKeyId, const std::string& encKey);

// PEM text of DER key bytes, the Base64 on one line.
std::string PKCS8toPrivatePEM(const std::string& key);
std::string PKCS8toPublicPEM(const std::string& key);

} // namespace DedupAgent::Backup::VyreKeyService
