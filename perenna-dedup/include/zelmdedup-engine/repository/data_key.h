// Repository data keys: made at random, sealed for the repository's X25519 public key, wrapped for
// a local cache under a key derived from a volume UUID and an account id, and the checks of a
// password or a private key against the repository's public-key file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zelmdedup-engine/util/crypto_key.h"

namespace orvik {
class Path;
}

namespace DedupEngine {

inline constexpr size_t DATA_KEY_SIZE = 32;
// A sealed data key is stored in a field of this size, zero after the sealed box.
inline constexpr size_t SEALED_DATA_KEY_SIZE = 512;

// 32 random bytes.
std::string createDataKey();
// Seals the 32-byte data key for the public key of the repository at `repoRoot`: the 80-byte box
// followed by 432 zero bytes.
std::string encryptDataKey(const orvik::Path& repoRoot, const char* key, size_t sizeKey);
// Throws VerifyFail (code 2) unless the 32-byte private key belongs to the repository.
void verifyByPrivateKey(const orvik::Path& repoRoot, const PrivateKeyPtr& privateKey);
// Throws VerifyFail (code 1) for a wrong password; returns the private key it derives.
PrivateKeyPtr verifyByPassword(const orvik::Path& repoRoot, const std::string& password);

// Wraps a key for the local cache: AES-256-GCM under a key derived by PBKDF2 from (uuid, accountId)
// and a nonce derived from (accountId, uuid). Only the same pair unwraps it again.
namespace CacheKey {
struct KeyIV {
    std::unique_ptr<CryptoKey<32>> key;
    std::string iv;
};
KeyIV generateKeyIV(const std::string& uuid, const std::string& accountId, uint32_t iteration);
// Returns the ciphertext followed by the 16-byte tag.
std::string encrypt(const std::string& uuid, const std::string& accountId, const std::string& plainKey,
                    uint32_t iteration);
// Another UUID or account id, or altered data, throws DedupException.
std::string decrypt(const std::string& uuid, const std::string& accountId, const std::string& encKey,
                    uint32_t iteration);
} // namespace CacheKey

// The forms of the data key a repository holds.
struct EncryptKeyInfo {
    EncryptKeyInfo(const std::string& localKey, const std::string& vyreKey, uint32_t pubKeyCrc)
        : localKey(localKey), vyreKey(vyreKey), pubKeyCrc(pubKeyCrc)
    {}

    // CRC-32 of a public key.
    static uint32_t GetCrc(const std::string& publicKey);
    // True when none of the three is present, false when all are; anything between throws.
    bool emptyCheck() const;

    bool operator==(const EncryptKeyInfo& other) const = default;

    // Wrapped by CacheKey::encrypt (48 bytes).
    std::string localKey;
    // Sealed for the repository public key (512 bytes).
    std::string vyreKey;
    // 0 means absent.
    uint32_t pubKeyCrc;
};

} // namespace DedupEngine
