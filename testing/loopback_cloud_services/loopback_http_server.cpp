#include "palisor/testing/loopback_http_server.h"

#include <httplib.h>

#include <stdexcept>

namespace palisor::testing {

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : _server(std::make_unique<httplib::Server>())
{
    _server->Get(".*", handler);
    _server->Post(".*", handler);
    _server->Put(".*", handler);
    _server->Patch(".*", handler);
    _server->Delete(".*", handler);
    _server->Options(".*", handler);
    _port = _server->bind_to_any_port(Host);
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
    return "http://" + std::string(Host) + ":" + std::to_string(_port);
}

} // namespace palisor::testing
