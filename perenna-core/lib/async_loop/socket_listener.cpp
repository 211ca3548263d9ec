#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

// Another user who may write the directory could swap the socket file for a link between our
// steps.
void requirePrivateSocketDirectory(const Path& directory)
{
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
        ORVIK_THROW_ERRNO("socket directory [%s] not found", directory.c_str());
    }
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "socket directory [%s] must be a directory of root or of this user that no one else can write",
                    directory.c_str());
    }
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
    if (_resumeTimer != nullptr) {
        event_free(_resumeTimer);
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
    if (socketPath.size() >= sizeof address.sun_path) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "socket path too long");
    }
    requirePrivateSocketDirectory(socketPath.dirname());
    ::unlink(socketPath.c_str());
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    sock = newListeningSocket(AF_UNIX);
    // bind() creates the file with the socket's own mode: no later change by path.
    if (::fchmod(sock, 0600) != 0) {
        ORVIK_THROW_ERRNO("failed to set the mode of socket[%s]", socketPath.c_str());
    }
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ORVIK_THROW_ERRNO("bind sock failed");
    }
    if (::lstat(socketPath.c_str(), &boundStat_) != 0) {
        ORVIK_THROW_ERRNO("failed to secure socket file[%s]", socketPath.c_str());
    }
    if (!S_ISSOCK(boundStat_.st_mode)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "socket file[%s] was replaced after bind", socketPath.c_str());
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

void SocketListenerCtx::cb_accept(evutil_socket_t /*listener*/, short events, void* arg)
{
    auto* ctx = static_cast<SocketListenerCtx*>(arg);
    if (ctx == nullptr) {
        ORVIK_LOG_ERROR("bad argument: ctx should not be NULL");
        return;
    }
    ctx->loop.guard([&] {
        const int connection = ctx->acceptConnection();
        if (connection >= 0) {
            ctx->handler(connection, events, ctx);
        }
    });
}

int SocketListenerCtx::acceptConnection()
{
    if (openConnections() >= MaxListenerConnections) {
        _pauseAccepting();
        return -1;
    }
    bool refused = false;
    const int connection = acceptPeer(sock, !path.empty(), _logGate, refused);
    if (connection >= 0 || refused) {
        return connection;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
        return -1;
    }
    size_t held = 0;
    if (_logGate.open(held)) {
        ORVIK_LOG_ERROR("accept failed: %s, [%zu] similar lines held back", ::strerror(error), held);
    }
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // The listen event is level-triggered: it would fire again at once, for ever.
        _pauseAccepting();
    }
    return -1;
}

void SocketListenerCtx::_pauseAccepting()
{
    if (_resumeTimer == nullptr) {
        _resumeTimer = evtimer_new(loop.base, cb_resume, this);
        if (_resumeTimer == nullptr) {
            ORVIK_THROW(orvik::exception::NotEnoughMemory, "failed to create the accept back-off timer");
        }
    }
    event_del(ev);
    evtimer_add(_resumeTimer, &AcceptBackoff);
}

void SocketListenerCtx::cb_resume(evutil_socket_t, short, void* arg)
{
    auto* ctx = static_cast<SocketListenerCtx*>(arg);
    ctx->loop.guard([&] {
        if (ctx->openConnections() >= MaxListenerConnections) {
            evtimer_add(ctx->_resumeTimer, &AcceptBackoff);
        } else if (event_add(ctx->ev, nullptr) != 0) {
            ORVIK_THROW(orvik::exception::Exception, "failed to add event");
        }
    });
}

} // namespace orvik
