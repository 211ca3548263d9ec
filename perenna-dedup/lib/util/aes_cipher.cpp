/*
 * Encrypts and decrypts caller buffers with AES-256 in GCM, CTR and CBC mode. GCM is a single call
 * into orvik::crypto whose errors are rethrown as DedupException. CTR and CBC drive a
 * CipherContext in a set order: load key and IV, update in pieces of at most CipherContext::STEP
 * bytes, then finish. CTR output is as long as its input and can overwrite it; CBC changes the
 * length, so the real size is returned in the buffer's second member.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "cipher_context.h"
#include "orvik/crypto/aes_gcm.h"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/crypto_util.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

namespace engine_error = orvik::exception::DedupEngine;
using Mode = CipherContext::Mode;
using Direction = CipherContext::Direction;

const uint8_t* bytes(const char* data)
{
    return reinterpret_cast<const uint8_t*>(data);
}

// The pointer must lead to GCM_NONCE_SIZE readable bytes; the span cannot check that. As GCM
// demands, a nonce must not be used twice for encryption under one key.
std::span<const uint8_t, GCM_NONCE_SIZE> nonceSpan(const char* nonce)
{
    return std::span<const uint8_t, GCM_NONCE_SIZE>(bytes(nonce), GCM_NONCE_SIZE);
}

// Copies because the two buffers have different element types, so ownership cannot simply be
// handed over.
OwnedBuffer toOwnedBuffer(orvik::crypto::OwnedBytes&& result)
{
    OwnedBuffer buffer{std::make_unique<char[]>(result.second), result.second};
    std::memcpy(buffer.first.get(), result.first.get(), result.second);
    return buffer;
}

// CTR keeps the length: every step must give back as many bytes as it took, and the end none.
void ctrRun(CipherContext& cipher, const char* in, size_t leng, char* out)
{
    for (size_t done = 0; done < leng;) {
        // A length of 2 * STEP + 5 is handled in three updates of STEP, STEP and 5 bytes.
        const size_t step = std::min(CipherContext::STEP, leng - done);
        // Input and output move by the same offset, so in and out may be the same buffer.
        const int produced = cipher.update(in + done, step, out + done, true);
        if (produced != static_cast<int>(step)) {
            ORVIK_THROW(engine_error::DedupException, "Invalid output size[%d][%d]", produced, static_cast<int>(step));
        }
        done += step;
    }
    const int produced = cipher.finish(out + leng, true);
    if (produced != 0) {
        ORVIK_THROW(engine_error::DedupException, "Invalid output size[%d]", produced);
    }
}

// Output of CBC may lag behind its input by a block; the final call adds or strips the padding.
size_t cbcRun(CipherContext& cipher, const char* in, size_t leng, char* out)
{
    // Input and output positions are kept apart because an update may return fewer bytes than it
    // took. With 16-byte blocks, encrypting 20 bytes yields 32 in total, and decrypting those 32
    // yields 20.
    size_t produced = 0;
    for (size_t done = 0; done < leng;) {
        const size_t step = std::min(CipherContext::STEP, leng - done);
        produced += static_cast<size_t>(cipher.update(in + done, step, out + produced, false));
        done += step;
    }
    return produced + static_cast<size_t>(cipher.finish(out + produced, false));
}

} // namespace

OwnedBuffer aes256GcmEncrypt(const char* plaintext, size_t leng, const char* key, const char* nonce)
{
    try {
        return toOwnedBuffer(orvik::crypto::aes256GcmEncrypt(bytes(plaintext), leng, bytes(key), nonceSpan(nonce)));
    } catch (const orvik::exception::Exception& e) {
        // Gives callers the engine's own exception type with the cause in its text; exceptions not
        // derived from orvik's pass through unchanged.
        ORVIK_THROW(engine_error::DedupException, "Failed to encrypt with AES256 GCM: %s", e.what());
    }
}

OwnedBuffer aes256GcmDecrypt(const char* ciphertext, size_t leng, const char* key, const char* nonce)
{
    try {
        return toOwnedBuffer(orvik::crypto::aes256GcmDecrypt(bytes(ciphertext), leng, bytes(key), nonceSpan(nonce)));
    } catch (const orvik::exception::Exception& e) {
        ORVIK_THROW(engine_error::DedupException, "Failed to decrypt with AES256 GCM: %s", e.what());
    }
}

// Returns a new buffer and leaves the plaintext as it is. The iv is not checked here, and CTR
// needs a different one for each message under the same key, since a repeat produces the same key
// stream.
OwnedBuffer aes256CtrEncrypt(const char* plaintext, size_t leng, const char* key, const char* iv)
{
    if (plaintext == nullptr || key == nullptr || leng == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "plaintext[%p], leng[%zu], key[%p]",
                    static_cast<const void*>(plaintext), leng, static_cast<const void*>(key));
    }
    CipherContext cipher(Mode::Ctr, Direction::Encrypt);
    cipher.init(key, iv, true);
    OwnedBuffer result{std::make_unique<char[]>(leng), leng};
    ctrRun(cipher, plaintext, leng, result.first.get());
    return result;
}

// Overwrites data with the ciphertext. If a step throws midway, the part before it is already
// encrypted.
void aes256CtrEncryptInPlace(char* data, size_t leng, const char* key, const char* iv)
{
    if (data == nullptr || key == nullptr || leng == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "plaintext[%p], leng[%zu], key[%p]",
                    static_cast<const void*>(data), leng, static_cast<const void*>(key));
    }
    // The backup pipeline encrypts chunk after chunk: one context per thread, only key and IV change.
    thread_local CipherContext cipher(Mode::Ctr, Direction::Encrypt);
    // Needed on every call, because the thread's context still holds the key and counter position
    // of the previous one.
    cipher.init(key, iv, true);
    ctrRun(cipher, data, leng, data);
}

// Loads the key once so that later messages only have to change the IV.
Aes256CtrKeyedEncryptor::Aes256CtrKeyedEncryptor(const char* key)
    : _cipher(std::make_unique<CipherContext>(Mode::Ctr, Direction::Encrypt))
{
    if (key == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "key[%p]", static_cast<const void*>(key));
    }
    // The IV of the first message replaces this one.
    const char zeroIv[AES_IV_SIZE] = {};
    _cipher->init(key, zeroIv, true);
}

Aes256CtrKeyedEncryptor::~Aes256CtrKeyedEncryptor() = default;

// Encrypts one message under the key given to the constructor. Calls share the one context and its
// position, so two threads must not use the same object at once.
void Aes256CtrKeyedEncryptor::encryptInPlace(char* data, size_t leng, const char* iv)
{
    if (data == nullptr || leng == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "plaintext[%p], leng[%zu]", static_cast<const void*>(data),
                    leng);
    }
    // Starts the key stream afresh from iv; without it this message would continue where the last
    // one ended.
    _cipher->restart(iv, true);
    ctrRun(*_cipher, data, leng, data);
}

// Writes exactly leng bytes to plaintext, which the caller must provide. CTR does not
// authenticate, so a wrong key or IV yields wrong bytes and no error.
void aes256CtrDecrypt(const char* ciphertext, size_t leng, const char* key, const char* iv, char* plaintext)
{
    if (ciphertext == nullptr || key == nullptr || leng == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "ciphertext[%p], leng[%zu]",
                    static_cast<const void*>(ciphertext), leng);
    }
    // Restore decrypts chunk after chunk: one context per thread, only key and IV change.
    thread_local CipherContext cipher(Mode::Ctr, Direction::Decrypt);
    cipher.init(key, iv, true);
    ctrRun(cipher, ciphertext, leng, plaintext);
}

OwnedBuffer aes256CbcEncrypt(const char* plaintext, size_t leng, const char* key, const char* iv)
{
    if (plaintext == nullptr || key == nullptr || leng == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "plaintext[%p], leng[%zu], key[%p], iv[%p]",
                    static_cast<const void*>(plaintext), leng, static_cast<const void*>(key),
                    static_cast<const void*>(iv));
    }
    CipherContext cipher(Mode::Cbc, Direction::Encrypt);
    cipher.init(key, iv, false);
    // Padding adds between 1 and 16 bytes, so one extra block is enough: 20 bytes become 32, and
    // 32 become 48. The size starts at 0 and is set once cbcRun knows it.
    OwnedBuffer result{std::make_unique<char[]>(leng + AES_IV_SIZE), 0};
    result.second = cbcRun(cipher, plaintext, leng, result.first.get());
    return result;
}

OwnedBuffer aes256CbcDecrypt(const char* ciphertext, size_t leng, const char* key, const char* iv)
{
    if (ciphertext == nullptr || key == nullptr || leng == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "ciphertext[%p], leng[%zu], key[%p], iv[%p]",
                    static_cast<const void*>(ciphertext), leng, static_cast<const void*>(key),
                    static_cast<const void*>(iv));
    }
    CipherContext cipher(Mode::Cbc, Direction::Decrypt);
    cipher.init(key, iv, false);
    // Removing the padding makes the plaintext shorter than the ciphertext, so leng bytes hold the
    // result; 48 bytes give back 32 to 47. The second member is the valid length, not the
    // allocated one.
    OwnedBuffer result{std::make_unique<char[]>(leng), 0};
    result.second = cbcRun(cipher, ciphertext, leng, result.first.get());
    return result;
}

} // namespace DedupEngine
