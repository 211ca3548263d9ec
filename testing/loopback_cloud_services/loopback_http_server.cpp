#include "palisor/testing/loopback_http_server.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace palisor::testing {

namespace {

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
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The server takes its own references to certificate and key.
std::unique_ptr<httplib::Server> newTlsServer(const LoopbackHttpServer::TlsIdentity& identity)
{
    const std::unique_ptr<X509, X509Free> certificate(
        PEM_read_bio_X509(pemBio(identity.certificatePem).get(), nullptr, nullptr, nullptr));
    const std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(pemBio(identity.privateKeyPem).get(), nullptr, nullptr, nullptr));
    if (!certificate || !key) {
        throw std::runtime_error("cannot read the TLS identity of a loopback HTTP server");
    }
    auto server = std::make_unique<httplib::SSLServer>(certificate.get(), key.get());
    if (!server->is_valid()) {
        throw std::runtime_error("cannot set up a loopback HTTPS server");
    }
    return server;
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : _server(std::make_unique<httplib::Server>())
{
    start(handler, Binding());
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, const TlsIdentity& identity)
    : LoopbackHttpServer(std::move(handler), identity, Binding())
{}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, const TlsIdentity& identity, const Binding& binding)
    : _server(newTlsServer(identity)), _scheme("https")
{
    start(handler, binding);
}

void LoopbackHttpServer::start(const Handler& handler, const Binding& binding)
{
    if (binding.threads != 0) {
        const size_t threads = binding.threads;
        _server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    }
    _server->Get(".*", handler);
    _server->Post(".*", handler);
    _server->Put(".*", handler);
    _server->Patch(".*", handler);
    _server->Delete(".*", handler);
    _server->Options(".*", handler);
    _host = binding.host;
    if (binding.port == 0) {
        _port = _server->bind_to_any_port(_host);
    } else if (_server->bind_to_port(_host, binding.port)) {
        _port = binding.port;
    }
    if (_port <= 0) {
        throw std::runtime_error("cannot bind a loopback HTTP server");
    }
    _thread = std::thread([this] { _server->listen_after_bind(); });
    while (!_server->is_running()) {
        std::this_thread::yield();
    }
}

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
