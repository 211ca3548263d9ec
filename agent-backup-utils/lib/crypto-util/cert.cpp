#include <agent-backup-utils/crypto-util.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace agentbackuputils::Crypto {

std::string CertToPubKey(const std::string& cert)
{
    if (cert.empty()) {
        return {};
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size())),
                                                 &BIO_free);
    if (!in) {
        return {};
    }
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr),
                                                            &X509_free);
    if (!certificate) {
        return {};
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(certificate.get()), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!key || !out || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1) {
        return {};
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

} // namespace agentbackuputils::Crypto
