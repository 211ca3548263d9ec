// The engine's cryptographic toolbox: password-derived X25519 key pairs and sealed boxes, PBKDF2,
// and AES-256 in GCM, CTR and CBC modes. Keys, IVs and data are passed as bytes (char); sizes of
// keys and IVs are fixed by the functions. Every function is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace DedupEngine {

inline constexpr size_t PW_SALT_SIZE = 16;
inline constexpr size_t ECC_PUBLIC_KEY_SIZE = 32;
inline constexpr size_t ECC_PRIVATE_KEY_SIZE = 32;
// A sealed box is this much longer than what it seals.
inline constexpr size_t ECC_SEAL_OVERHEAD = 48;
inline constexpr size_t AES256_KEY_SIZE = 32;
inline constexpr size_t AES_IV_SIZE = 16;
inline constexpr size_t GCM_NONCE_SIZE = 12;
inline constexpr size_t GCM_TAG_SIZE = 16;

// An owned byte array and the number of valid bytes in it.
using OwnedBuffer = std::pair<std::unique_ptr<char[]>, size_t>;

// The same password and salt always give the same pair (Argon2i 1.3, 16 MiB, 4 passes, then X25519).
void genECCKeyPair(const std::string& passwd, const char* pwSalt, char* publicKey, char* privateKey);
// Throws VerifyFail (code 1) unless the password and salt give `publicKey`; on success `privateKey`
// holds the derived private key.
void verifyPassword(const std::string& passwd, const char* pwSalt, const char* publicKey, char* privateKey);
// Throws VerifyFail (code 2) unless `privateKey` belongs to `publicKey`.
void verifyPrivateKey(const char* publicKey, const char* privateKey);

// Sealed box for `publicKey`: `ciphertext` takes plaintextLen + ECC_SEAL_OVERHEAD bytes.
void ECCEncrypt(const char* plaintext, size_t plaintextLen, const char* publicKey, char* ciphertext);
// Opens a sealed box into ciphertextLen - ECC_SEAL_OVERHEAD bytes; a wrong key pair or altered
// data throws CryptoFail.
void ECCDecrypt(const char* ciphertext, size_t ciphertextLen, const char* publicKey, const char* privateKey,
                char* plaintext);

// PBKDF2-HMAC-SHA256, `keySize` bytes.
std::string getKeyPbkdf2(const std::string& password, const std::string& salt, uint32_t iteration, uint32_t keySize);

// Ciphertext followed by the 16-byte tag, and back; a tag mismatch throws DedupException.
OwnedBuffer aes256GcmEncrypt(const char* plaintext, size_t leng, const char* key, const char* nonce);
OwnedBuffer aes256GcmDecrypt(const char* ciphertext, size_t leng, const char* key, const char* nonce);

// Same length out as in. Decryption writes into the caller's `plaintext` of `leng` bytes and reuses
// one cipher context per thread.
OwnedBuffer aes256CtrEncrypt(const char* plaintext, size_t leng, const char* key, const char* iv);
// The caller's `leng` bytes replaced by their ciphertext, on the thread's reused context.
void aes256CtrEncryptInPlace(char* data, size_t leng, const char* key, const char* iv);
void aes256CtrDecrypt(const char* ciphertext, size_t leng, const char* key, const char* iv, char* plaintext);

class CipherContext;

// AES-256-CTR encryption under one key for one thread: the key schedule is made once, each message
// only sets its counter block.
class Aes256CtrKeyedEncryptor {
public:
    // `key` holds AES256_KEY_SIZE bytes.
    explicit Aes256CtrKeyedEncryptor(const char* key);
    ~Aes256CtrKeyedEncryptor();
    Aes256CtrKeyedEncryptor(const Aes256CtrKeyedEncryptor&) = delete;
    Aes256CtrKeyedEncryptor& operator=(const Aes256CtrKeyedEncryptor&) = delete;

    // The `leng` bytes replaced by their ciphertext under `iv`; same values as aes256CtrEncryptInPlace.
    void encryptInPlace(char* data, size_t leng, const char* iv);

private:
    std::unique_ptr<CipherContext> _cipher;
};

// PKCS#7 padding: encryption returns 1 to 16 bytes more than `leng`, decryption the unpadded length.
OwnedBuffer aes256CbcEncrypt(const char* plaintext, size_t leng, const char* key, const char* iv);
OwnedBuffer aes256CbcDecrypt(const char* ciphertext, size_t leng, const char* key, const char* iv);

} // namespace DedupEngine
