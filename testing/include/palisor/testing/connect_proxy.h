// A scripted HTTP CONNECT proxy on loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace palisor::testing {

// An HTTP proxy on 127.0.0.1 that serves CONNECT requests, each connection on a thread of its own: it reads the
// request up to its empty line, sends the scripted answer (each piece in a write of its own, a pause between them)
// and, when told to, then relays bytes both ways to the requested "host:port". An empty script answers nothing and
// holds the connection open until the client closes it or the proxy goes away.
class ConnectProxy {
public:
    struct Script {
        std::vector<std::string> answer;
        bool tunnel = false;
        // "user:password": a request without it as its Basic "Proxy-Authorization" gets a 407 and the connection
        // is closed. Empty: no login is asked for.
        std::string login = {};
        // A tunnel that carries nothing either way for this long is closed at both ends, as a site's proxy closes the
        // tunnels it finds idle. Zero: never.
        std::chrono::milliseconds idleClose = {};
    };

    // With `targetNetwork` (an open network namespace, such as a PrivateNetwork's), the tunnels reach their targets
    // in that network rather than in the caller's; the caller keeps it open while the proxy lives.
    explicit ConnectProxy(Script script, int port = 0, int targetNetwork = -1);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return _port; }
    // Each request as received, byte for byte, up to and including its empty line.
    std::vector<std::string> requests() const;
    // The "host:port" of each tunnel opened to its target, in order.
    std::vector<std::string> tunnels() const;

private:
    void run();
    void serve(int connection);
    bool authorised(const std::string& request) const;
    void relay(int client, const std::string& target, const std::string& early);

    Script _script;
    int _socket = -1;
    int _port = 0;
    int _stopPipe[2] = {-1, -1};
    mutable std::mutex _mutex;
    std::vector<std::string> _requests;
    std::vector<std::string> _tunnels;
    std::thread _thread;
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // One per connection; started and joined by the accepting thread only.
    std::vector<Connection> _connections;
};

} // namespace palisor::testing
