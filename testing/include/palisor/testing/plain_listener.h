// A TCP listener that plays a stranger on the network, or a port whose service is away.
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
// what the peer sends until it stops for a moment, answers nothing and closes. With Reply::Reset it
// plays a port whose service is away instead: each connection is reset (TCP RST) the moment it
// arrives, and only counted. With Reply::Unaccepted it plays a server that never answers: a
// connection waits in the listen queue, what the peer sends is never read and nothing comes back.
class PlainListener {
public:
    enum class Reply { Silence, Reset, Unaccepted };

    // Port 0 lets the system choose one. A given port is taken as the loopback servers take theirs
    // (address and port reuse), so that it can follow one of them while closed connections linger.
    explicit PlainListener(const std::string& address, int port = 0, Reply reply = Reply::Silence);
    ~PlainListener();
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    int port() const { return _port; }
    // "address:port"
    std::string hostPort() const { return _address + ":" + std::to_string(_port); }
    // Never counted with Reply::Unaccepted.
    int connections() const { return _connections; }
    std::string received() const;

private:
    void run();

    std::string _address;
    Reply _reply;
    int _socket = -1;
    int _port = 0;
    int _stopPipe[2] = {-1, -1};
    std::atomic<int> _connections{0};
    mutable std::mutex _mutex;
    std::string _received;
    std::thread _thread;
};

} // namespace palisor::testing
