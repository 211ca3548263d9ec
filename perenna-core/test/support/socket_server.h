#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "orvik/socket/request_handler.h"

namespace core_test {

// A loopback TCP port that nothing listens on at the moment of asking.
inline int freeLoopbackPort()
{
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(sock);
    return ntohs(address.sin_port);
}

// Runs a request handler's serve() on a thread of its own; SIGUSR2 stops it.
template <typename Handler = orvik::RequestHandler, typename Entry = typename Handler::ServeInfo> class ServerThread {
public:
    explicit ServerThread(Handler& handler) : _handler(handler)
    {
        _handler.setSignal(SIGUSR2, [](int) { return true; });
    }
    ~ServerThread() { stop(); }

    void start(std::vector<Entry>&& serveList)
    {
        _thread = std::thread([this, list = std::move(serveList)]() mutable {
            try {
                _handler.serve(std::move(list));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "serve failed: " << e.what();
            }
        });
    }
    void stop()
    {
        if (_thread.joinable()) {
            ::kill(::getpid(), SIGUSR2);
            _thread.join();
        }
    }

private:
    Handler& _handler;
    std::thread _thread;
};

} // namespace core_test
