#include "perenna-client/credential/ssl_util.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "credential/host_lookup.h"
#include "orvik/exception/throw.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/protocol/api_service.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr size_t kAnswerBufferSize = 1024;

// Runs its cleanup when the scope ends; a cleanup that throws is logged, never let out of the destructor.
class ScopedGuard {
public:
    explicit ScopedGuard(std::function<void()> cleanup) : _cleanup(std::move(cleanup)) {}
    ScopedGuard(const ScopedGuard&) = delete;
    ScopedGuard& operator=(const ScopedGuard&) = delete;
    ~ScopedGuard() noexcept
    {
        try {
            _cleanup();
        } catch (const std::exception& e) {
            PERENNA_LOG_ERROR(kComponent, "ScopedGuard throw in destructor, might leak resources: %s", e.what());
        }
    }

private:
    std::function<void()> _cleanup;
};

std::string memoryText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// How often a wait of the fetch looks at the process's end.
constexpr std::chrono::milliseconds kEndLook{100};

// The waits of one fetch on its non-blocking socket: each ends after the wait limit, and whichever is under way ends
// the fetch once the process's end is raised.
class FetchWaits {
public:
    FetchWaits(std::chrono::milliseconds limit, const std::atomic<bool>* end, std::string target)
        : _limit(limit), _end(end), _target(std::move(target))
    {}

    // Throws what a request the service's stop ended throws once the process's end is raised.
    void checkEnd() const
    {
        if (_end != nullptr && _end->load()) {
            Json::Value params(Json::objectValue);
            params["target"] = _target;
            Vyre::throwEndedByStop(params, "certificate fetch through " + _target, false);
        }
    }

    // Runs `step`, a call on `bio` that gives more than 0 once done, until it is done: while the BIO asks for it to be
    // tried again, the socket of `transport` is waited for up to the limit, as the BIO wants to read or write. False
    // when the step failed or the wait ran out.
    bool untilDone(BIO* transport, BIO* bio, const std::function<int()>& step) const
    {
        const auto deadline = std::chrono::steady_clock::now() + _limit;
        for (;;) {
            if (step() > 0) {
                return true;
            }
            if (!BIO_should_retry(bio) || !ready(transport, BIO_should_read(bio) != 0, deadline)) {
                return false;
            }
        }
    }

private:
    bool ready(BIO* transport, bool forReading, std::chrono::steady_clock::time_point deadline) const
    {
        int fd = -1;
        if (BIO_get_fd(transport, &fd) <= 0 || fd < 0) {
            return false;
        }
        pollfd entry{fd, static_cast<short>(forReading ? POLLIN : POLLOUT), 0};
        for (;;) {
            checkEnd();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            const int found = ::poll(&entry, 1, static_cast<int>(std::min(left, kEndLook).count()));
            if (found > 0) {
                return true;
            }
            if (found < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    std::chrono::milliseconds _limit;
    const std::atomic<bool>* _end;
    std::string _target;
};

std::string connectRequest(const std::string& server, const std::string& port, const ProxyInfo& proxy)
{
    std::string request = "CONNECT " + server + ":" + port + " HTTP/1.1\r\n";
    request += "Host: " + server + ":" + port + "\r\n";
    if (!proxy.username.empty()) {
        const std::string credentials = proxy.username + ":" + proxy.password;
        request += "Proxy-Authorization: Basic " + base64EncodeString(credentials.data(), credentials.size()) + "\r\n";
    }
    return request + "\r\n";
}

// The proxy's answer up to the end of its header or the buffer's capacity; one read may return half a line.
std::string readProxyAnswer(BIO* connection, const FetchWaits& waits)
{
    char buffer[kAnswerBufferSize] = {};
    size_t filled = 0;
    while (filled < kAnswerBufferSize - 1) {
        int count = 0;
        const bool read = waits.untilDone(connection, connection, [&] {
            return count = BIO_read(connection, buffer + filled, static_cast<int>(kAnswerBufferSize - 1 - filled));
        });
        if (!read) {
            break;
        }
        filled += static_cast<size_t>(count);
        if (std::string_view(buffer, filled).find("\r\n\r\n") != std::string_view::npos) {
            break;
        }
    }
    return std::string(buffer, filled);
}

void openTunnel(BIO* connection, const FetchWaits& waits, const std::string& server, const std::string& port,
                const ProxyInfo& proxy)
{
    const std::string request = connectRequest(server, port, proxy);
    for (size_t sent = 0; sent < request.size();) {
        int count = 0;
        const bool written = waits.untilDone(connection, connection, [&] {
            return count = BIO_write(connection, request.data() + sent, static_cast<int>(request.size() - sent));
        });
        if (!written) {
            ORVIK_THROW(orvik::exception::Exception, "%s", "GetCertificate::Failed to send CONNECT command");
        }
        sent += static_cast<size_t>(count);
    }
    const std::string answer = readProxyAnswer(connection, waits);
    if (answer.empty()) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "GetCertificate::Failed to read proxy response");
    }
    if (answer.find("200 Connection established") == std::string::npos) {
        PERENNA_LOG_DEBUG(kComponent, "response: \n%s", answer.c_str());
        ORVIK_THROW(orvik::exception::Exception, "%s", "GetCertificate::Proxy authentication failed");
    }
}

std::string getCommonName(X509_NAME* name)
{
    char text[kAnswerBufferSize] = {};
    if (X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text) <= 0) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "X509_NAME_get_text_by_NID failed.");
    }
    return std::string(text);
}

std::string asn1TimeToString(const ASN1_TIME* time)
{
    if (time == nullptr) {
        return {};
    }
    BIO* bio = BIO_new(BIO_s_mem());
    const ScopedGuard guard([&] { BIO_free(bio); });
    if (bio == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "BIO_new failed.");
    }
    if (ASN1_TIME_print(bio, time) != 1) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "ASN1_TIME_print failed.");
    }
    if (BIO_write(bio, "", 1) != 1) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "BIO_write failed.");
    }
    std::string text = memoryText(bio);
    if (text.empty()) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "BIO_get_mem_data failed.");
    }
    text.pop_back();
    return text;
}

std::string publicKeyToPem(EVP_PKEY* key)
{
    if (key == nullptr) {
        return {};
    }
    BIO* bio = BIO_new(BIO_s_mem());
    const ScopedGuard guard([&] { BIO_free(bio); });
    if (bio == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "BIO_new failed.");
    }
    if (PEM_write_bio_PUBKEY(bio, key) != 1) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "PEM_write_bio_PUBKEY failed.");
    }
    std::string text = memoryText(bio);
    if (text.empty()) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "BIO_get_mem_data failed.");
    }
    return text;
}

} // namespace

Json::Value CertificateInfo::toJson(const CertificateInfo& info)
{
    Json::Value json(Json::objectValue);
    json["subject"] = info.subject;
    json["issuer"] = info.issuer;
    json["expire_date"] = info.expire_date;
    json["public_key"] = info.public_key;
    json["certificate"] = info.certificate;
    return json;
}

std::string GetCertificate(const std::string& server, const ProxyInfo& proxy, const std::string& port,
                           std::chrono::milliseconds waitLimit, const std::atomic<bool>* end)
{
    SSL_CTX* context = nullptr;
    BIO* chain = nullptr;
    X509* certificate = nullptr;
    BIO* pem = nullptr;
    const ScopedGuard guard([&] {
        SSL_CTX_free(context);
        BIO_free_all(chain);
        X509_free(certificate);
        BIO_free(pem);
    });

    const std::string host = proxy.use_proxy ? proxy.url : server;
    const std::string hostPort = proxy.use_proxy ? (proxy.port == 0 ? "3128" : std::to_string(proxy.port)) : port;
    const std::string target = host + ":" + hostPort;
    const FetchWaits waits(waitLimit, end, target);
    waits.checkEnd();
    context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "GetCertificate::Failed to create SSL context");
    }
    // Each address in turn until one takes the connection; a refused one fails at once.
    for (const std::string& address : lookUpHost(host, hostPort, waitLimit, [&] { waits.checkEnd(); })) {
        chain = BIO_new_connect(address.c_str());
        if (chain == nullptr) {
            ORVIK_THROW(orvik::exception::Exception, "%s", "GetCertificate::Failed to create BIO");
        }
        BIO_set_nbio(chain, 1);
        if (waits.untilDone(chain, chain, [&] { return static_cast<int>(BIO_do_connect(chain)); })) {
            break;
        }
        BIO_free_all(chain);
        chain = nullptr;
    }
    // The socket under every BIO of the chain.
    BIO* const connection = chain;
    if (connection == nullptr) {
        if (proxy.use_proxy) {
            ORVIK_THROW(orvik::exception::Exception, "%s", "GetCertificate::Failed to send CONNECT command");
        }
        ORVIK_THROW(orvik::exception::Exception, "GetCertificate::Failed to connect %s", server.c_str());
    }
    if (proxy.use_proxy) {
        openTunnel(connection, waits, server, port, proxy);
    }
    BIO* tls = BIO_new_ssl(context, 1);
    SSL* ssl = nullptr;
    if (tls != nullptr) {
        chain = BIO_push(tls, chain);
        BIO_get_ssl(tls, &ssl);
    }
    if (ssl == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "GetCertificate::Failed to get SSL");
    }
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
    if (!waits.untilDone(connection, chain, [&] { return static_cast<int>(BIO_do_handshake(chain)); })) {
        ORVIK_THROW(orvik::exception::Exception, "GetCertificate::Failed to connect %s", server.c_str());
    }
    certificate = SSL_get1_peer_certificate(ssl);
    if (certificate == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "GetCertificate::Get server '%s' certificate failed.", server.c_str());
    }
    pem = BIO_new(BIO_s_mem());
    std::string text;
    if (pem != nullptr && PEM_write_bio_X509(pem, certificate) == 1) {
        text = memoryText(pem);
    }
    if (text.empty()) {
        ORVIK_THROW(orvik::exception::Exception, "get server %s certificate failed.", server.c_str());
    }
    return text;
}

CertificateInfo ParseCertificate(const std::string& pem)
{
    CertificateInfo info;
    if (pem.empty()) {
        return info;
    }
    info.certificate = pem;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    BIO* bio = nullptr;
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    const ScopedGuard guard([&] {
        BIO_free(bio);
        X509_free(certificate);
        EVP_PKEY_free(key);
    });
    bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "init BIO failed.");
    }
    if (BIO_write(bio, pem.data(), static_cast<int>(pem.size())) < 1) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "BIO read certificate failed.");
    }
    certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (certificate == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "PEM to X509 failed.");
    }
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (subject == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "get subject name failed.");
    }
    info.subject = getCommonName(subject);
    X509_NAME* issuer = X509_get_issuer_name(certificate);
    if (issuer == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "get issuer name failed.");
    }
    info.issuer = getCommonName(issuer);
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    if (notAfter == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "get expire date failed.");
    }
    info.expire_date = asn1TimeToString(notAfter);
    key = X509_get_pubkey(certificate);
    if (key == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "%s", "get public key failed.");
    }
    info.public_key = publicKeyToPem(key);
    return info;
}
