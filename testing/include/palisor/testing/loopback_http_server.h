// An HTTP or HTTPS server on a loopback port, every request to one handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace palisor::testing {

// One cpp-httplib HTTP/1.1 server on an ephemeral loopback port, every method routed to one
// handler (HEAD goes to the handler as well; the server leaves the body out). Plain HTTP, or HTTPS
// with a certificate and key given as PEM texts.
class LoopbackHttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    struct TlsIdentity {
        std::string certificatePem;
        std::string privateKeyPem;
    };

    static constexpr const char* Host = "127.0.0.1";

    // Where to listen: a loopback address, port 0 for an ephemeral one; threads 0 for the library's default pool.
    struct Binding {
        std::string host = Host;
        int port = 0;
        size_t threads = 0;
    };

    explicit LoopbackHttpServer(Handler handler);
    LoopbackHttpServer(Handler handler, const TlsIdentity& identity);
    LoopbackHttpServer(Handler handler, const TlsIdentity& identity, const Binding& binding);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return _port; }
    // The next `handshakes` TLS handshakes present `identity` instead of the server's own: a server whose
    // certificate changes between connections.
    void presentOnNextHandshakes(const TlsIdentity& identity, size_t handshakes);
    // "http://<host>:<port>", or "https://..." for a TLS server.
    std::string url() const;

private:
    struct HandshakeIdentity;

    void start(const Handler& handler, const Binding& binding);

    // Before the server: its handshakes read it until the server is gone.
    std::unique_ptr<HandshakeIdentity> _handshakeIdentity;
    std::unique_ptr<httplib::Server> _server;
    std::string _scheme = "http";
    std::string _host = Host;
    int _port = 0;
    std::thread _thread;
};

} // namespace palisor::testing
