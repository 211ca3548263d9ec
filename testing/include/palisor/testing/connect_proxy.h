// A scripted HTTP CONNECT proxy on loopback.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace palisor::testing {

// An HTTP proxy on 127.0.0.1 that serves CONNECT requests one connection at a time: it reads the request up to its
// empty line, sends the scripted answer (each piece in a write of its own, a pause between them) and, when told to,
// then relays bytes both ways to the requested "host:port". An empty script answers nothing and holds the connection
// open until the client closes it or the proxy goes away.
class ConnectProxy {
public:
    struct Script {
        std::vector<std::string> answer;
        bool tunnel = false;
    };

    explicit ConnectProxy(Script script, int port = 0);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return _port; }
    // Each request as received, byte for byte, up to and including its empty line.
    std::vector<std::string> requests() const;

private:
    void run();
    void serve(int connection);
    void relay(int client, const std::string& target);

    Script _script;
    int _socket = -1;
    int _port = 0;
    int _stopPipe[2] = {-1, -1};
    mutable std::mutex _mutex;
    std::vector<std::string> _requests;
    std::thread _thread;
};

} // namespace palisor::testing
