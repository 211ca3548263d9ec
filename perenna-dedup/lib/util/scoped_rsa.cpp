#include "zelmdedup-engine/util/scoped_rsa.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "orvik/crypto/aes_gcm.h"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

namespace engine_error = orvik::exception::DedupEngine;

unsigned char* ubytes(char* data)
{
    return reinterpret_cast<unsigned char*>(data);
}
const unsigned char* ubytes(const char* data)
{
    return reinterpret_cast<const unsigned char*>(data);
}

#define THROW_OPENSSL(format) ORVIK_THROW(engine_error::CryptoFail, format, orvik::crypto::getSSLError().c_str())

} // namespace

void ScopedRSA::Free::operator()(bio_st* bio) const
{
    BIO_free(bio);
}
void ScopedRSA::Free::operator()(ossl_decoder_ctx_st* ctx) const
{
    OSSL_DECODER_CTX_free(ctx);
}
void ScopedRSA::Free::operator()(evp_pkey_st* key) const
{
    EVP_PKEY_free(key);
}
void ScopedRSA::Free::operator()(evp_pkey_ctx_st* ctx) const
{
    EVP_PKEY_CTX_free(ctx);
}

ScopedRSA::ScopedRSA(const std::string& pem, uint16_t selection)
{
    EVP_PKEY* key = nullptr;
    _decoderCtx.reset(OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", selection, nullptr, nullptr));
    if (!_decoderCtx || OSSL_DECODER_CTX_get_num_decoders(_decoderCtx.get()) == 0) {
        THROW_OPENSSL("openssl no suitable potential decoders found[%s]");
    }
    _bio.reset(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!_bio) {
        THROW_OPENSSL("openssl BIO_new_mem_buf[%s]");
    }
    const int decoded = OSSL_DECODER_from_bio(_decoderCtx.get(), _bio.get());
    _key.reset(key);
    if (decoded != 1 || !_key) {
        THROW_OPENSSL("openssl decoding failure[%s]");
    }
    _keyCtx.reset(EVP_PKEY_CTX_new(_key.get(), nullptr));
    if (!_keyCtx) {
        THROW_OPENSSL("openssl create encrypt context failed[%s]");
    }
}

ScopedRSA::~ScopedRSA() = default;

void ScopedRSA::_setPadding(bool useSHA256)
{
    if (useSHA256 && (EVP_PKEY_CTX_set_rsa_oaep_md(_keyCtx.get(), EVP_sha256()) <= 0 ||
                      EVP_PKEY_CTX_set_rsa_mgf1_md(_keyCtx.get(), EVP_sha256()) <= 0)) {
        THROW_OPENSSL("openssl setup failed[%s]");
    }
    if (EVP_PKEY_CTX_set_rsa_padding(_keyCtx.get(), RSA_PKCS1_OAEP_PADDING) <= 0) {
        THROW_OPENSSL("openssl set padding failed[%s]");
    }
}

std::string ScopedRSA::encrypt(const std::string& data, bool useSHA256)
{
    if (EVP_PKEY_encrypt_init(_keyCtx.get()) <= 0) {
        THROW_OPENSSL("openssl init encrypt context failed[%s]");
    }
    _setPadding(useSHA256);
    size_t length = 0;
    if (EVP_PKEY_encrypt(_keyCtx.get(), nullptr, &length, ubytes(data.data()), data.size()) <= 0) {
        THROW_OPENSSL("openssl encrypt length failed[%s]");
    }
    std::string result(length, '\0');
    if (EVP_PKEY_encrypt(_keyCtx.get(), ubytes(result.data()), &length, ubytes(data.data()), data.size()) <= 0) {
        THROW_OPENSSL("openssl encrypt failed[%s]");
    }
    result.resize(length);
    return result;
}

std::string ScopedRSA::decrypt(const std::string& data, bool useSHA256)
{
    if (EVP_PKEY_decrypt_init(_keyCtx.get()) <= 0) {
        THROW_OPENSSL("openssl init decrypt context failed[%s]");
    }
    _setPadding(useSHA256);
    size_t length = 0;
    if (EVP_PKEY_decrypt(_keyCtx.get(), nullptr, &length, ubytes(data.data()), data.size()) <= 0) {
        THROW_OPENSSL("openssl decrypt length failed[%s]");
    }
    std::string result(length, '\0');
    if (EVP_PKEY_decrypt(_keyCtx.get(), ubytes(result.data()), &length, ubytes(data.data()), data.size()) <= 0) {
        THROW_OPENSSL("openssl decrypt failed[%s]");
    }
    result.resize(length);
    return result;
}

std::string RSAEncrypt(const std::string& plain, const std::string& pubPem, bool useSHA256)
{
    return ScopedRSA(pubPem, ScopedRSA::SelectPublicKey).encrypt(plain, useSHA256);
}

std::string RSADecrypt(const std::string& cipher, const std::string& priPem, bool useSHA256)
{
    return ScopedRSA(priPem, ScopedRSA::SelectPrivateKey).decrypt(cipher, useSHA256);
}

} // namespace DedupEngine
