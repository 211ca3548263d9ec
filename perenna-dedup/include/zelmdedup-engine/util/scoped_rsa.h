// RSA with OAEP padding over PEM keys (OpenSSL 3 decoders). Every failure throws CryptoFail with
// the OpenSSL error text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct bio_st;
struct evp_pkey_st;
struct evp_pkey_ctx_st;
struct ossl_decoder_ctx_st;

namespace DedupEngine {

// OAEP uses SHA-1 for both digests unless `useSHA256`, which sets SHA-256 for both.
std::string RSAEncrypt(const std::string& plain, const std::string& pubPem, bool useSHA256);
std::string RSADecrypt(const std::string& cipher, const std::string& priPem, bool useSHA256);

// A key decoded from PEM text with its operation context; lives for one operation.
class ScopedRSA {
public:
    static constexpr uint16_t SelectPrivateKey = 1;
    static constexpr uint16_t SelectPublicKey = 2;

    ScopedRSA(const std::string& pem, uint16_t selection);
    ~ScopedRSA();
    ScopedRSA(const ScopedRSA&) = delete;
    ScopedRSA& operator=(const ScopedRSA&) = delete;

    std::string encrypt(const std::string& data, bool useSHA256);
    std::string decrypt(const std::string& data, bool useSHA256);

private:
    struct Free {
        void operator()(bio_st* bio) const;
        void operator()(ossl_decoder_ctx_st* ctx) const;
        void operator()(evp_pkey_st* key) const;
        void operator()(evp_pkey_ctx_st* ctx) const;
    };
    void _setPadding(bool useSHA256);

    // Declared so that they are freed in the order: operation context, key, decoder, BIO.
    std::unique_ptr<bio_st, Free> _bio;
    std::unique_ptr<ossl_decoder_ctx_st, Free> _decoderCtx;
    std::unique_ptr<evp_pkey_st, Free> _key;
    std::unique_ptr<evp_pkey_ctx_st, Free> _keyCtx;
};

} // namespace DedupEngine
