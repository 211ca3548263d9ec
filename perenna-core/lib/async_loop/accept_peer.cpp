#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "async_loop/event_contexts.h"
#include "orvik/logger.h"

namespace orvik {

bool LogGate::open(size_t& held)
{
    const auto now = std::chrono::steady_clock::now();
    if (_last != std::chrono::steady_clock::time_point{} && now - _last < std::chrono::seconds(1)) {
        ++_held;
        return false;
    }
    _last = now;
    held = std::exchange(_held, 0);
    return true;
}

int acceptPeer(int listenSock, bool isUnixDomain, LogGate& gate, bool& refused)
{
    refused = false;
    const int connection = ::accept4(listenSock, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
        return -1;
    }
    if (!isUnixDomain) {
        return connection;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    size_t held = 0;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        if (gate.open(held)) {
            ORVIK_LOG_ERROR("failed to get peer credentials: %m");
        }
        ::close(connection);
        refused = true;
        return -1;
    }
    if (peer.uid != 0 && peer.uid != ::geteuid()) {
        if (gate.open(held)) {
            ORVIK_LOG_WARNING("refused peer pid[%d] uid[%u], [%zu] similar lines held back", static_cast<int>(peer.pid),
                              static_cast<unsigned>(peer.uid), held);
        }
        ::close(connection);
        refused = true;
        return -1;
    }
    return connection;
}

} // namespace orvik
