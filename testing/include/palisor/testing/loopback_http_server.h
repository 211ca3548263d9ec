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
// handler (HEAD goes to the handler as well; the server leaves the body out).
class LoopbackHttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    static constexpr const char* Host = "127.0.0.1";

    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return _port; }
    // "http://127.0.0.1:<port>"
    std::string url() const;

private:
    std::unique_ptr<httplib::Server> _server;
    int _port = 0;
    std::thread _thread;
};

} // namespace palisor::testing
