// A silent TCP listener that plays a stranger on the network.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace palisor::testing {

// An IPv4 address of this machine that is not loopback, when it has one.
std::optional<std::string> nonLoopbackAddress();

// A plain TCP listener that plays a stranger on the network: it accepts every connection, keeps
// what the peer sends until it stops for a moment, answers nothing and closes.
class PlainListener {
public:
    explicit PlainListener(const std::string& address);
    ~PlainListener();
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    int port() const { return _port; }
    // "address:port"
    std::string hostPort() const { return _address + ":" + std::to_string(_port); }
    int connections() const { return _connections; }
    std::string received() const;

private:
    void run();

    std::string _address;
    int _socket = -1;
    int _port = 0;
    int _stopPipe[2] = {-1, -1};
    std::atomic<int> _connections{0};
    mutable std::mutex _mutex;
    std::string _received;
    std::thread _thread;
};

} // namespace palisor::testing
