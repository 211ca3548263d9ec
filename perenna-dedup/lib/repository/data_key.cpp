/*
 * Creates data keys, seals them for the repository's ECC public key, and checks a private key or a
 * password against that public key, which is read from the repository on each call. The CacheKey
 * functions are separate from this: they encrypt a key under AES-256-GCM with a key and nonce
 * recomputed from a uuid, an account id and an iteration count. Decryption therefore needs the
 * same three values as encryption. Temporary strings that hold a private or derived key are wiped
 * when their scope ends.
 */
#include "zelmdedup-engine/repository/data_key.h"

#include <sys/types.h>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/path.h"
#include "orvik/random.h"
#include "repository/public_key.h"
#include "zelmdedup-engine/util/crypto_util.h"
#include "zelmdedup-engine/util/scoped_wipe.h"

namespace DedupEngine {

std::string createDataKey()
{
    return orvik::randomBlob(DATA_KEY_SIZE);
}

std::string encryptDataKey(const orvik::Path& repoRoot, const char* key, size_t sizeKey)
{
    // Checked before the public key is read, so a bad argument costs no file access; the message
    // carries only the size, not key bytes.
    if (sizeKey != DATA_KEY_SIZE || key == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad param: sizeKey[%zd]", static_cast<ssize_t>(sizeKey));
    }
    char publicKey[ECC_PUBLIC_KEY_SIZE];
    PublicKeyReader(repoRoot).getPublicKey(publicKey);
    // ECCEncrypt writes through a raw pointer, so the string must have its full size beforehand.
    std::string sealed(SEALED_DATA_KEY_SIZE, '\0');
    ECCEncrypt(key, sizeKey, publicKey, sealed.data());
    return sealed;
}

void verifyByPrivateKey(const orvik::Path& repoRoot, const PrivateKeyPtr& privateKey)
{
    // Only a 32-byte key can be checked; a shorter one would be read past its end.
    if (privateKey && privateKey->keySize() != ECC_PRIVATE_KEY_SIZE) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid private key size[%zu]", privateKey->keySize());
    }
    char publicKey[ECC_PUBLIC_KEY_SIZE];
    PublicKeyReader(repoRoot).getPublicKey(publicKey);
    // A null `privateKey` skips the size check above and goes on as a null pointer, which leaves
    // the outcome to verifyPrivateKey.
    verifyPrivateKey(publicKey, privateKey ? privateKey->key() : nullptr);
}

PrivateKeyPtr verifyByPassword(const orvik::Path& repoRoot, const std::string& password)
{
    const PublicKeyReader reader(repoRoot);
    char pwSalt[PW_SALT_SIZE];
    reader.getSalt(pwSalt);
    char publicKey[ECC_PUBLIC_KEY_SIZE];
    reader.getPublicKey(publicKey);
    std::string privateKey(ECC_PRIVATE_KEY_SIZE, '\0');
    // Runs on a throw from verifyPassword as well as on return; the returned DecryptKey is built
    // before the wipe.
    const ScopedWipe wipe(privateKey);
    verifyPassword(password, pwSalt, publicKey, privateKey.data());
    return std::make_shared<DecryptKey>(privateKey);
}

namespace CacheKey {

KeyIV generateKeyIV(const std::string& uuid, const std::string& accountId, uint32_t iteration)
{
    std::string key = getKeyPbkdf2(uuid, accountId, iteration, AES256_KEY_SIZE);
    const ScopedWipe wipe(key);
    // The nonce comes from the same derivation with the two ids swapped, so nothing but the
    // iteration count has to be kept beside the ciphertext. Changing the order of the ids in
    // either call makes existing ciphertexts undecryptable.
    return {std::make_unique<CryptoKey<32>>(key), getKeyPbkdf2(accountId, uuid, iteration, GCM_NONCE_SIZE)};
}

std::string encrypt(const std::string& uuid, const std::string& accountId, const std::string& plainKey,
                    uint32_t iteration)
{
    const KeyIV keyIV = generateKeyIV(uuid, accountId, iteration);
    const OwnedBuffer sealed = aes256GcmEncrypt(plainKey.data(), plainKey.size(), keyIV.key->key(), keyIV.iv.data());
    return std::string(sealed.first.get(), sealed.second);
}

std::string decrypt(const std::string& uuid, const std::string& accountId, const std::string& encKey,
                    uint32_t iteration)
{
    const KeyIV keyIV = generateKeyIV(uuid, accountId, iteration);
    const OwnedBuffer plain = aes256GcmDecrypt(encKey.data(), encKey.size(), keyIV.key->key(), keyIV.iv.data());
    // Declared after `plain`, so it is destroyed first and clears the buffer before that is
    // released. The returned string is a copy made earlier, and wiping it is up to the caller.
    const ScopedWipe wipe(plain.first.get(), plain.second);
    return std::string(plain.first.get(), plain.second);
}

} // namespace CacheKey

uint32_t EncryptKeyInfo::GetCrc(const std::string& publicKey)
{
    return orvik::crc32(0, publicKey.data(), publicKey.size());
}

bool EncryptKeyInfo::emptyCheck() const
{
    // One bit for each field that is set; a CRC of 0 counts as unset. With localKey and pubKeyCrc
    // set but vyreKey empty, the mask is 1 | 4 = 5, which is neither 0 nor 7, so the half-filled
    // info is reported by exception instead of passing as empty or complete.
    const uint32_t mask = (localKey.empty() ? 0 : 1) | (vyreKey.empty() ? 0 : 2) | (pubKeyCrc == 0 ? 0 : 4);
    if (mask == 7) {
        return false;
    }
    if (mask == 0) {
        return true;
    }
    ORVIK_THROW(orvik::exception::Exception, "bad encryption key, result[%u]", mask);
}

} // namespace DedupEngine
