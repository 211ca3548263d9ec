/*
 * Encrypts and decrypts buffers with AES-256-GCM through OpenSSL's EVP interface. Encryption
 * returns the ciphertext with the tag appended, and decryption expects that same layout and splits
 * the tag off the end. The nonce is not part of the output, so the caller has to keep it for
 * decryption. Failures are thrown, those of the cipher calls with the text from getSSLError().
 */
#include "orvik/crypto/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "orvik/exception/throw.h"

namespace orvik::crypto {

// Owns one cipher context for the length of a call, whatever way the call ends.
class ContextGuard {
public:
    ContextGuard() : _ctx(EVP_CIPHER_CTX_new())
    {
        // When this throws, the destructor does not run, and there is no context to free either.
        if (_ctx == nullptr) {
            ORVIK_THROW(orvik::exception::Exception, "Error:EVP_CIPHER_CTX_new");
        }
    }
    ~ContextGuard() { EVP_CIPHER_CTX_free(_ctx); }
    // A copy would free the same context a second time.
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;

    EVP_CIPHER_CTX* get() const { return _ctx; }

private:
    EVP_CIPHER_CTX* _ctx;
};

namespace {

// The EVP update calls take an int length; larger inputs go through in pieces.
template <typename Update>
bool updateInPieces(Update update, EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len, size_t& produced)
{
    size_t done = 0;
    // The body runs once even for a length of 0, which decryption meets when the input consists of
    // a tag alone.
    do {
        // An input of 3221225472 bytes goes through as pieces of 2147483647 and 1073741825.
        const int piece = static_cast<int>(std::min<size_t>(len - done, INT_MAX));
        int outLen = 0;
        if (update(ctx, out + produced, &outLen, in + done, piece) != 1) {
            return false;
        }
        produced += static_cast<size_t>(outLen);
        done += static_cast<size_t>(piece);
    } while (done < len);
    return true;
}

// Wipes a plaintext buffer unless the decryption got through to the end.
class PlaintextWiper {
public:
    PlaintextWiper(uint8_t* data, size_t len) : _data(data), _len(len) {}
    // Output of EVP_DecryptUpdate is unauthenticated until the tag has been checked, so an
    // exception before disarm() must not leave it in freed memory. OPENSSL_cleanse is used because
    // a plain memset before a free may be optimized away.
    ~PlaintextWiper()
    {
        if (_armed) {
            OPENSSL_cleanse(_data, _len);
        }
    }
    PlaintextWiper(const PlaintextWiper&) = delete;
    PlaintextWiper& operator=(const PlaintextWiper&) = delete;
    void disarm() { _armed = false; }

private:
    uint8_t* _data;
    size_t _len;
    // Stays true until the decryption has succeeded, tag check included.
    bool _armed = true;
};

OwnedBytes openssl_AES256_gcm_encrypt(const uint8_t* plainText, size_t plainLen, const uint8_t* key,
                                      const uint8_t* ivec)
{
    // Empty plaintext is refused here, although decryption accepts a bare tag and returns zero
    // bytes for it.
    if (key == nullptr || plainText == nullptr || plainLen == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "plainText[%p], plainLen[%zu], key[%p], iv[%p]",
                    static_cast<const void*>(plainText), plainLen, static_cast<const void*>(key),
                    static_cast<const void*>(ivec));
    }
    ContextGuard guard;
    EVP_CIPHER_CTX* ctx = guard.get();
    // Selects only the cipher. The nonce length has to be set on the context before the key and
    // nonce are loaded, hence the second init call below.
    if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
        ORVIK_THROW(orvik::exception::Exception, "Error: EVP_EncryptInit_ex [%s]", getSSLError().c_str());
    }
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(AES_GCM_IV_LEN), nullptr) != 1) {
        ORVIK_THROW(orvik::exception::Exception, "Error: EVP_CIPHER_CTX_ctrl [%s]", getSSLError().c_str());
    }
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, ivec) != 1) {
        ORVIK_THROW(orvik::exception::Exception, "Error: EVP_EncryptInit_ex [%s]", getSSLError().c_str());
    }

    // GCM adds no padding, so the ciphertext is as long as the plaintext and the extra room is for
    // the tag.
    const size_t cipherBufLen = plainLen + AES_GCM_TAG_LEN;
    std::unique_ptr<uint8_t[]> cipherBuf(new uint8_t[cipherBufLen]());
    size_t cipherTextLen = 0;
    if (!updateInPieces(EVP_EncryptUpdate, ctx, cipherBuf.get(), plainText, plainLen, cipherTextLen)) {
        ORVIK_THROW(orvik::exception::Exception, "Error: EVP_EncryptUpdate [%s]", getSSLError().c_str());
    }
    if (cipherTextLen >= cipherBufLen) {
        ORVIK_THROW(orvik::exception::Exception,
                    "Incorrect length after ciphering: cipherTextLen[%zu], cipherBufLen[%zu]", cipherTextLen,
                    cipherBufLen);
    }
    int finalLen = 0;
    if (EVP_EncryptFinal_ex(ctx, cipherBuf.get() + cipherTextLen, &finalLen) != 1) {
        ORVIK_THROW(orvik::exception::Exception, "Error: EVP_EncryptFinal_ex [%s]", getSSLError().c_str());
    }
    cipherTextLen += static_cast<size_t>(finalLen);
    if (cipherTextLen >= cipherBufLen) {
        ORVIK_THROW(orvik::exception::Exception,
                    "Incorrect length after ciphering: cipherTextLen[%zu], cipherBufLen[%zu]", cipherTextLen,
                    cipherBufLen);
    }
    // The tag exists only once EVP_EncryptFinal_ex has run, so it is fetched last and written
    // directly behind the ciphertext.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(AES_GCM_TAG_LEN),
                            cipherBuf.get() + cipherTextLen) != 1) {
        ORVIK_THROW(orvik::exception::Exception, "Error: EVP_CIPHER_CTX_ctrl: get the tag [%s]", getSSLError().c_str());
    }
    return {std::move(cipherBuf), cipherTextLen + AES_GCM_TAG_LEN};
}

OwnedBytes openssl_AES256_gcm_decrypt(const uint8_t* cipherText, size_t cipherTextLen, const uint8_t* key,
                                      const uint8_t* nonce)
{
    // The length test also keeps the subtraction of the tag length below from wrapping around.
    if (key == nullptr || cipherText == nullptr || cipherTextLen < AES_GCM_TAG_LEN) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "cipherTextLen[%zu], key[%p], iv[%p]", cipherTextLen,
                    static_cast<const void*>(key), static_cast<const void*>(nonce));
    }
    ContextGuard guard;
    EVP_CIPHER_CTX* ctx = guard.get();
    if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 0) {
        ORVIK_THROW(orvik::exception::Exception, "Error: EVP_DecryptInit_ex [%s]", getSSLError().c_str());
    }

    const size_t plainTextLen = cipherTextLen - AES_GCM_TAG_LEN;
    std::unique_ptr<uint8_t[]> plainBuf(new uint8_t[plainTextLen]());
    // Declared after plainBuf, so on an exception it is destroyed first and wipes memory that is
    // still allocated.
    PlaintextWiper wiper(plainBuf.get(), plainTextLen);
    size_t decryptLen = 0;
    if (!updateInPieces(EVP_DecryptUpdate, ctx, plainBuf.get(), cipherText, plainTextLen, decryptLen)) {
        ORVIK_THROW(orvik::exception::Exception, "Error: EVP_DecryptUpdate [%s]", getSSLError().c_str());
    }
    // The control call takes a non-const pointer but only reads the expected tag.
    auto* tag = const_cast<uint8_t*>(cipherText + plainTextLen);
    // The expected tag must be in place before EVP_DecryptFinal_ex, which compares it with the
    // computed one.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(AES_GCM_TAG_LEN), tag) == 0) {
        ORVIK_THROW(orvik::exception::Exception, "Error: EVP_CIPHER_CTX_ctrl [%s]", getSSLError().c_str());
    }
    int finalLen = 0;
    // This is the authentication step: 0 means that the tag does not fit the ciphertext, key and
    // nonce, and the decrypted bytes are wiped as the exception leaves.
    if (EVP_DecryptFinal_ex(ctx, plainBuf.get() + decryptLen, &finalLen) == 0) {
        ORVIK_THROW(orvik::exception::Exception, "Error: EVP_DecryptFinal_ex [%s]", getSSLError().c_str());
    }
    decryptLen += static_cast<size_t>(finalLen);
    if (decryptLen > plainTextLen) {
        ORVIK_THROW(orvik::exception::Exception, "Incorrect length for plain text: decryptLen[%d], plainTextLen[%zu]",
                    static_cast<int>(decryptLen), plainTextLen);
    }
    // The wiper holds the raw address of the buffer that is about to pass to the caller; left
    // armed, it would erase the result on return.
    wiper.disarm();
    return {std::move(plainBuf), decryptLen};
}

} // namespace

// The key must point to 32 bytes. A nonce must not be used twice with the same key, since GCM then
// loses both secrecy and authenticity.
OwnedBytes aes256GcmEncrypt(const uint8_t* plaintext, size_t leng, const uint8_t* key,
                            std::span<const uint8_t, AES_GCM_IV_LEN> nonce)
{
    return openssl_AES256_gcm_encrypt(plaintext, leng, key, nonce.data());
}

// leng counts the tag too, so the result of aes256GcmEncrypt() can be passed in whole, with the
// nonce used there.
OwnedBytes aes256GcmDecrypt(const uint8_t* ciphertext, size_t leng, const uint8_t* key,
                            std::span<const uint8_t, AES_GCM_IV_LEN> nonce)
{
    return openssl_AES256_gcm_decrypt(ciphertext, leng, key, nonce.data());
}

// Takes the oldest entry off the calling thread's OpenSSL error queue, so a second call reports
// the next one. The text is cut to the buffer and NUL-terminated.
std::string getSSLError()
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return text;
}

} // namespace orvik::crypto
