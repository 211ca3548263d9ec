/*
 * Derives key pairs from passwords, checks passwords and private keys against a public key, and
 * seals data to a public key with libsodium. No password hash is needed for the check: the same
 * password and salt lead through Argon2i to the same seed and so to the same pair, which
 * verifyPassword compares. A separate PBKDF2 helper on OpenSSL derives symmetric keys of a chosen
 * length.
 */
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/crypto_util.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/scoped_wipe.h"

namespace DedupEngine {

namespace {

namespace engine_error = orvik::exception::DedupEngine;

// Both limits enter the Argon2i result. Changing either gives another key pair for the same
// password and salt, so existing public keys would no longer match their passwords.
constexpr unsigned long long ArgonOpsLimit = 4;
constexpr size_t ArgonMemLimit = 16777216;
// The codes let a catcher of VerifyFail tell a wrong password from a wrong private key.
constexpr int VerifyFailPassword = 1;
constexpr int VerifyFailPrivateKey = 2;

// The functions below take bare pointers without lengths, so the buffer sizes callers use must
// equal the ones libsodium reads and writes.
static_assert(PW_SALT_SIZE == crypto_pwhash_SALTBYTES);
static_assert(ECC_PUBLIC_KEY_SIZE == crypto_box_PUBLICKEYBYTES);
static_assert(ECC_PRIVATE_KEY_SIZE == crypto_box_SECRETKEYBYTES);
static_assert(ECC_SEAL_OVERHEAD == crypto_box_SEALBYTES);

unsigned char* ubytes(char* data)
{
    return reinterpret_cast<unsigned char*>(data);
}
const unsigned char* ubytes(const char* data)
{
    return reinterpret_cast<const unsigned char*>(data);
}

// VerifyFail carries a code, which the throw macro cannot pass.
[[noreturn]] void throwVerifyFail(int code, const char* text, int line)
{
    throw orvik::exception::VerifyFail(code, "[%u]%s:%d %s", static_cast<unsigned>(::getpid()), __FILE__, line, text);
}

} // namespace

void genECCKeyPair(const std::string& passwd, const char* pwSalt, char* publicKey, char* privateKey)
{
    if (passwd.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Empty password");
    }
    unsigned char seed[crypto_box_SEEDBYTES];
    // Set up before the seed is filled, so that leaving by a throw is covered too; the seed alone
    // is enough to rebuild the private key.
    const ScopedWipe wipeSeed(seed, sizeof(seed));
    // sodium_init is idempotent and thread-safe; it must precede the first use of libsodium.
    if (sodium_init() < 0 || crypto_pwhash(seed, sizeof(seed), passwd.data(), passwd.size(), ubytes(pwSalt),
                                           ArgonOpsLimit, ArgonMemLimit, crypto_pwhash_ALG_ARGON2I13) != 0) {
        ORVIK_THROW(engine_error::DedupException, "failed to hash password");
    }
    if (crypto_box_seed_keypair(ubytes(publicKey), ubytes(privateKey), seed) != 0) {
        ORVIK_THROW(engine_error::DedupException, "failed to generate keypair");
    }
}

// The private key is an output: on success it holds the key derived from the password, so a caller
// can go straight on to decrypting. It is written before the comparison, hence the clearing on a
// mismatch.
void verifyPassword(const std::string& passwd, const char* pwSalt, const char* publicKey, char* privateKey)
{
    char derivedPublicKey[ECC_PUBLIC_KEY_SIZE];
    genECCKeyPair(passwd, pwSalt, derivedPublicKey, privateKey);
    if (sodium_memcmp(derivedPublicKey, publicKey, ECC_PUBLIC_KEY_SIZE) != 0) {
        // The key of a wrong password is of no use to anybody.
        sodium_memzero(privateKey, ECC_PRIVATE_KEY_SIZE);
        throwVerifyFail(VerifyFailPassword, "Invalid password", __LINE__);
    }
}

void verifyPrivateKey(const char* publicKey, const char* privateKey)
{
    if (privateKey == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "no private key provided");
    }
    unsigned char computed[ECC_PUBLIC_KEY_SIZE];
    // Multiplying the private key by the curve's base point yields its public key, so the pair can
    // be checked without the password or any trial encryption.
    if (crypto_scalarmult_base(computed, ubytes(privateKey)) != 0) {
        ORVIK_THROW(engine_error::DedupException, "failed to calculate public key");
    }
    if (sodium_memcmp(computed, publicKey, ECC_PUBLIC_KEY_SIZE) != 0) {
        throwVerifyFail(VerifyFailPrivateKey, "Invalid private key", __LINE__);
    }
}

// The ciphertext buffer needs plaintextLen + ECC_SEAL_OVERHEAD bytes; a 32-byte key becomes 80.
// Each seal uses a fresh ephemeral key pair, so sealing the same input twice gives different
// output, and the sender cannot open it again.
void ECCEncrypt(const char* plaintext, size_t plaintextLen, const char* publicKey, char* ciphertext)
{
    if (sodium_init() < 0 ||
        crypto_box_seal(ubytes(ciphertext), ubytes(plaintext), plaintextLen, ubytes(publicKey)) != 0) {
        ORVIK_THROW(engine_error::DedupException, "failed to ECCEncryt");
    }
}

// Writes ciphertextLen - ECC_SEAL_OVERHEAD bytes. Both keys are needed because the nonce is
// derived from the ephemeral and the recipient's public key. The box is authenticated, so a wrong
// key or altered data ends in CryptoFail.
void ECCDecrypt(const char* ciphertext, size_t ciphertextLen, const char* publicKey, const char* privateKey,
                char* plaintext)
{
    if (crypto_box_seal_open(ubytes(plaintext), ubytes(ciphertext), ciphertextLen, ubytes(publicKey),
                             ubytes(privateKey)) != 0) {
        ORVIK_THROW(engine_error::CryptoFail, "failed to ECCDecrypt");
    }
}

std::string getKeyPbkdf2(const std::string& password, const std::string& salt, uint32_t iteration, uint32_t keySize)
{
    if (salt.empty() || keySize == 0 || iteration == 0 || password.empty()) {
        // Password and salt appear only as 1 for empty or 0 for present, which keeps their
        // contents out of the message.
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "Invalid parameters salt[%d], password[%d], iteration[%d], keySize[%d]", salt.empty() ? 1 : 0,
                    password.empty() ? 1 : 0, static_cast<int>(iteration), static_cast<int>(keySize));
    }
    std::string key(keySize, '\0');
    // HMAC-SHA256 yields 32 bytes per block, and each block runs all iterations: a keySize of 64
    // costs twice as much as 32. OpenSSL reports success as 1.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), ubytes(salt.data()),
                          static_cast<int>(salt.size()), static_cast<int>(iteration), EVP_sha256(),
                          static_cast<int>(keySize), ubytes(key.data())) != 1) {
        ORVIK_THROW(engine_error::DedupException, "failed to generate pbkdf2 key");
    }
    return key;
}

} // namespace DedupEngine
