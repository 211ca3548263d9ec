#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "async_loop/event_contexts.h"
#include "orvik/logger.h"

namespace orvik {

int acceptPeer(int listenSock, bool isUnixDomain)
{
    const int connection = ::accept4(listenSock, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
        ORVIK_LOG_ERROR("accept failed: %m");
        return -1;
    }
    if (!isUnixDomain) {
        return connection;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        ORVIK_LOG_ERROR("failed to get peer credentials: %m");
        ::close(connection);
        return -1;
    }
    if (peer.uid != 0 && peer.uid != ::geteuid()) {
        ORVIK_LOG_WARNING("refused peer pid[%d] uid[%u]", static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid));
        ::close(connection);
        return -1;
    }
    return connection;
}

} // namespace orvik
