#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "async_loop/event_contexts.h"
#include "orvik/exception/throw.h"
#include "orvik/exception/throw_errno.h"
#include "orvik/logger.h"

namespace orvik {

namespace {

constexpr int ListenBacklog = 128;

int newListeningSocket(int family)
{
    const int sock = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        ORVIK_THROW_ERRNO("create socket failed");
    }
    return sock;
}

} // namespace

SocketListenerCtx::~SocketListenerCtx()
{
    if (!path.empty()) {
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == boundStat_.st_dev && now.st_ino == boundStat_.st_ino) {
            ::unlink(path.c_str());
        }
    }
    if (ev != nullptr) {
        event_free(ev);
    }
    if (sock >= 0) {
        ::close(sock);
    }
}

void SocketListenerCtx::create_socket(const SocketCtx& sctx)
{
    if (!sctx.path.empty()) {
        _createDomainSocket(sctx.path);
    } else if (sctx.port < 1) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "socket path[%s] and port[%d] are not valid", sctx.path.c_str(),
                    sctx.port);
    } else {
        _createInternetSocket(sctx);
    }
    if (::listen(sock, ListenBacklog) != 0) {
        ORVIK_THROW_ERRNO("listen sock failed");
    }
}

void SocketListenerCtx::_createDomainSocket(const Path& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ::unlink(socketPath.c_str());
    if (socketPath.size() >= sizeof address.sun_path) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "socket path too long");
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    sock = newListeningSocket(AF_UNIX);
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ORVIK_THROW_ERRNO("bind sock failed");
    }
    // Nobody can connect before listen(), so the file is never reachable with a wider mode.
    if (::chmod(socketPath.c_str(), 0600) != 0 || ::lstat(socketPath.c_str(), &boundStat_) != 0) {
        ORVIK_THROW_ERRNO("failed to secure socket file[%s]", socketPath.c_str());
    }
    path = socketPath;
}

void SocketListenerCtx::_createInternetSocket(const SocketCtx& sctx)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(sctx.port));
    if (::inet_pton(AF_INET, sctx.address.c_str(), &address.sin_addr) != 1) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bind address[%s] not valid", sctx.address.c_str());
    }
    sock = newListeningSocket(AF_INET);
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ORVIK_THROW_ERRNO("bind sock failed");
    }
    port = sctx.port;
}

void SocketListenerCtx::cb_accept(evutil_socket_t listener, short events, void* arg)
{
    auto* ctx = static_cast<SocketListenerCtx*>(arg);
    if (ctx == nullptr) {
        ORVIK_LOG_ERROR("bad argument: ctx should not be NULL");
        return;
    }
    ctx->loop.guard([&] {
        const int connection = acceptPeer(listener, !ctx->path.empty());
        if (connection >= 0) {
            ctx->handler(connection, events, ctx);
        }
    });
}

} // namespace orvik
