/*
 * Wraps an OpenSSL cipher context so that one object can process many messages. A message begins
 * with init, or with restart when the key stays the same, then goes through update and ends with
 * finish. The cipher is loaded on the first init and reused, and a failed call throws
 * DedupException naming the encrypt or decrypt function for the direction.
 */
#include "cipher_context.h"

#include <openssl/evp.h>

#include "orvik/crypto/aes_gcm.h"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

namespace engine_error = orvik::exception::DedupEngine;

// Fetched once per process: an implicit fetch on every init costs more than a 4 KiB chunk.
const EVP_CIPHER* fetchedCipher(CipherContext::Mode mode)
{
    // The first call fetches both ciphers whatever the mode. A failed fetch stays null for the
    // whole process and makes init throw.
    static EVP_CIPHER* const ctr = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    static EVP_CIPHER* const cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return mode == CipherContext::Mode::Ctr ? ctr : cbc;
}

const unsigned char* bytes(const char* data)
{
    return reinterpret_cast<const unsigned char*>(data);
}

[[noreturn]] void throwCipherError(const char* callName, bool withLibraryText)
{
    if (withLibraryText) {
        ORVIK_THROW(engine_error::DedupException, "%s [%s]", callName, orvik::crypto::getSSLError().c_str());
    }
    ORVIK_THROW(engine_error::DedupException, "%s", callName);
}

} // namespace

CipherContext::CipherContext(Mode mode, Direction direction)
    : _mode(mode), _direction(direction), _ctx(EVP_CIPHER_CTX_new())
{
    if (_ctx == nullptr) {
        ORVIK_THROW(engine_error::DedupException, "failed to new cipher ctx");
    }
}

CipherContext::~CipherContext()
{
    EVP_CIPHER_CTX_free(_ctx);
}

const char* CipherContext::_callName(const char* encryptName, const char* decryptName) const
{
    return _direction == Direction::Encrypt ? encryptName : decryptName;
}

void CipherContext::init(const char* key, const char* iv, bool withLibraryText)
{
    // A null cipher tells OpenSSL to keep the one already loaded.
    const EVP_CIPHER* cipher = _cipherLoaded ? nullptr : fetchedCipher(_mode);
    const int enc = _direction == Direction::Encrypt ? 1 : 0;
    if ((!_cipherLoaded && cipher == nullptr) ||
        EVP_CipherInit_ex2(_ctx, cipher, bytes(key), bytes(iv), enc, nullptr) != 1) {
        // Makes the next init load the cipher again, and makes restart throw until an init
        // succeeds.
        _cipherLoaded = false;
        throwCipherError(_callName("EVP_EncryptInit_ex", "EVP_DecryptInit_ex"), withLibraryText);
    }
    _cipherLoaded = true;
}

void CipherContext::restart(const char* iv, bool withLibraryText)
{
    const int enc = _direction == Direction::Encrypt ? 1 : 0;
    // A null key keeps the key schedule, so an earlier successful init is required.
    if (!_cipherLoaded || EVP_CipherInit_ex2(_ctx, nullptr, nullptr, bytes(iv), enc, nullptr) != 1) {
        throwCipherError(_callName("EVP_EncryptInit_ex", "EVP_DecryptInit_ex"), withLibraryText);
    }
}

// CBC holds back incomplete blocks, so the count can differ from length, and out may need room for
// one block more.
int CipherContext::update(const char* in, size_t length, char* out, bool withLibraryText)
{
    int produced = 0;
    if (EVP_CipherUpdate(_ctx, reinterpret_cast<unsigned char*>(out), &produced, bytes(in), static_cast<int>(length)) !=
        1) {
        throwCipherError(_callName("EVP_EncryptUpdate", "EVP_DecryptUpdate"), withLibraryText);
    }
    return produced;
}

// With OpenSSL's default padding, CBC encryption writes a last block here and decryption checks
// the padding; CTR writes nothing.
int CipherContext::finish(char* out, bool withLibraryText)
{
    int produced = 0;
    if (EVP_CipherFinal_ex(_ctx, reinterpret_cast<unsigned char*>(out), &produced) != 1) {
        throwCipherError(_callName("EVP_EncryptFinal_ex", "EVP_DecryptFinal_ex"), withLibraryText);
    }
    return produced;
}

} // namespace DedupEngine
