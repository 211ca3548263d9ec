/*
 * Wraps an HTTP or HTTPS server of the httplib library so that it is bound and ready when the
 * constructor returns, and stopped and joined in the destructor. One handler gets the requests of
 * all registered methods and paths on the library's worker threads. Over TLS, a callback can swap
 * in another certificate for a set number of handshakes, using state shared under a mutex with the
 * thread that sets it.
 */
#include "palisor/testing/loopback_http_server.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "ready_thread_pool.h"

namespace palisor::testing {

namespace {

// These deleters let unique_ptr own OpenSSL objects, so they are freed also when an exception
// leaves a function early.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<BIO, BioFree> pemBio(const std::string& pem)
{
    // The BIO reads the string in place without copying it, so pem must outlive the BIO.
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Each temporary BIO lives until the end of its own statement, long enough for the parse. Either
// part failing to parse throws, so callers never get a null certificate or key.
std::pair<Certificate, Key> readIdentity(const LoopbackHttpServer::TlsIdentity& identity)
{
    Certificate certificate(PEM_read_bio_X509(pemBio(identity.certificatePem).get(), nullptr, nullptr, nullptr));
    Key key(PEM_read_bio_PrivateKey(pemBio(identity.privateKeyPem).get(), nullptr, nullptr, nullptr));
    if (!certificate || !key) {
        throw std::runtime_error("cannot read the TLS identity of a loopback HTTP server");
    }
    return {std::move(certificate), std::move(key)};
}

// The server takes its own references to certificate and key.
std::unique_ptr<httplib::SSLServer> newTlsServer(const LoopbackHttpServer::TlsIdentity& identity)
{
    const auto [certificate, key] = readIdentity(identity);
    auto server = std::make_unique<httplib::SSLServer>(certificate.get(), key.get());
    if (!server->is_valid()) {
        throw std::runtime_error("cannot set up a loopback HTTPS server");
    }
    return server;
}

} // namespace

// What the next handshakes present in place of the server's own identity.
struct LoopbackHttpServer::HandshakeIdentity {
    // Guards the three fields below, which a test thread writes and handshake threads read.
    std::mutex mutex;
    Certificate certificate;
    Key key;
    // Handshakes still to be answered with the replacement. At 0 the server's own identity is
    // used.
    size_t handshakes = 0;

    // OpenSSL's certificate callback: runs on the server's threads during each handshake.
    static int choose(SSL* ssl, void* data)
    {
        auto* self = static_cast<HandshakeIdentity*>(data);
        std::lock_guard lock(self->mutex);
        if (self->handshakes == 0) {
            return 1;
        }
        // Counted down before the identity is applied, so a handshake that fails here is used up
        // too. Set to 2, the next two handshakes present the replacement and the third the
        // server's own.
        --self->handshakes;
        // The identity is set on this one connection, not on the shared context, so nothing needs
        // restoring. Returning 0 makes OpenSSL abort the handshake.
        return SSL_use_certificate(ssl, self->certificate.get()) == 1 && SSL_use_PrivateKey(ssl, self->key.get()) == 1
                   ? 1
                   : 0;
    }
};

// Leaves _handshakeIdentity null, which is how presentOnNextHandshakes recognises a plain server.
LoopbackHttpServer::LoopbackHttpServer(Handler handler) : _server(std::make_unique<httplib::Server>())
{
    start(handler, Binding());
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, const TlsIdentity& identity)
    : LoopbackHttpServer(std::move(handler), identity, Binding())
{}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, const TlsIdentity& identity, const Binding& binding)
    : _handshakeIdentity(std::make_unique<HandshakeIdentity>()), _scheme("https")
{
    auto server = newTlsServer(identity);
    // Registered before start, so the first handshake already goes through the callback. OpenSSL
    // keeps the raw pointer, so the object must live until the server has stopped.
    SSL_CTX_set_cert_cb(server->ssl_context(), &HandshakeIdentity::choose, _handshakeIdentity.get());
    _server = std::move(server);
    start(handler, binding);
}

void LoopbackHttpServer::presentOnNextHandshakes(const TlsIdentity& identity, size_t handshakes)
{
    if (!_handshakeIdentity) {
        throw std::logic_error("a plain HTTP server has no certificate to change");
    }
    // Parsed before the lock is taken, so a bad PEM throws and leaves the current replacement and
    // count as they were.
    auto [certificate, key] = readIdentity(identity);
    std::lock_guard lock(_handshakeIdentity->mutex);
    _handshakeIdentity->certificate = std::move(certificate);
    _handshakeIdentity->key = std::move(key);
    // Replaces the count instead of adding to it. Passing 0 cancels what was left.
    _handshakeIdentity->handshakes = handshakes;
}

void LoopbackHttpServer::start(const Handler& handler, const Binding& binding)
{
    // The server counts as started once its pool's threads all wait for work: the library says it runs before it has
    // even built the pool (see ReadyThreadPool).
    const size_t threads = binding.threads != 0 ? binding.threads : CPPHTTPLIB_THREAD_POOL_COUNT;
    // The promise is shared because the factory is stored in a std::function, which must be
    // copyable, and a promise is not.
    const auto pooled = std::make_shared<std::promise<void>>();
    std::future<void> poolReady = pooled->get_future();
    _server->new_task_queue = [threads, pooled] {
        auto* pool = new ReadyThreadPool(threads);
        pooled->set_value();
        return pool;
    };
    // In this library the GET handlers also answer HEAD, so HEAD needs no registration.
    _server->Get(".*", handler);
    _server->Post(".*", handler);
    _server->Put(".*", handler);
    _server->Patch(".*", handler);
    _server->Delete(".*", handler);
    _server->Options(".*", handler);
    _host = binding.host;
    // Port 0 lets the system choose, and the chosen port or -1 comes back. A fixed port is stored
    // only if the bind succeeds.
    if (binding.port == 0) {
        _port = _server->bind_to_any_port(_host);
    } else if (_server->bind_to_port(_host, binding.port)) {
        _port = binding.port;
    }
    if (_port <= 0) {
        throw std::runtime_error("cannot bind a loopback HTTP server");
    }
    // Binding is done before the thread starts, so a failure throws in the constructor and url()
    // is valid once it returns.
    _thread = std::thread([this] { _server->listen_after_bind(); });
    poolReady.wait();
}

// listen_after_bind blocks its thread until stop is called, so the order matters. Because start
// waited for the pool, stop cannot come too early to take effect.
LoopbackHttpServer::~LoopbackHttpServer()
{
    _server->stop();
    _thread.join();
}

std::string LoopbackHttpServer::url() const
{
    return _scheme + "://" + _host + ":" + std::to_string(_port);
}

} // namespace palisor::testing
