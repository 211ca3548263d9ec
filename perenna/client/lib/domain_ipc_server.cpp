#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <kst-utils/platform/linux/socket-util.h>

#include "perenna-client/domain_ipc.h"

namespace DomainIpc {

namespace {

constexpr int kBacklog = 8;

void logFailure(const char* format)
{
    const int error = errno;
    ::syslog(LOG_ERR, format, std::strerror(error), error);
}

void shutAndClose(int fd)
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

} // namespace

int SetFdCloexecFlag(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags == -1) {
        return -1;
    }
    return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool isPathUnderFolder(const std::string& path, const std::string& folder)
{
    return !folder.empty() && path.size() >= folder.size() + 2 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

IpcServer::IpcServer(std::chrono::milliseconds requestTimeout) : _requestTimeout(requestTimeout) {}

IpcServer::~IpcServer()
{
    close();
}

int IpcServer::open(const std::string& path, mode_t mode)
{
    if (path.empty()) {
        return -1;
    }
    if (path.size() > kMaxSocketPath) {
        ::syslog(LOG_ERR, "path size too long: %d, limit: %d\n", static_cast<int>(path.size()),
                 static_cast<int>(kMaxSocketPath));
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        logFailure("socket: %s (%d)\n");
        return -1;
    }
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (SetFdCloexecFlag(fd) != 0) {
        logFailure("SetFdCloexecFlag failed: %s (%d)\n");
        shutAndClose(fd);
        return -1;
    }
    // The socket file gets at most this mode at the bind (the umask narrows it): no moment with a wider one.
    if (::fchmod(fd, mode) != 0) {
        logFailure("fchmod: %s (%d)\n");
        shutAndClose(fd);
        return -1;
    }
    KSTUtils::DomainIpc::detail::BoundName bound;
    if (KSTUtils::DomainIpc::detail::bindAtFixedName(fd, path, mode, bound) != 0) {
        shutAndClose(fd);
        return -1;
    }
    _fd = fd;
    _bound = bound;
    if (::listen(fd, kBacklog) != 0) {
        logFailure("listen: %s (%d)\n");
        close();
        return -1;
    }
    ::syslog(LOG_INFO, "listening on domain socket '%s'\n", path.c_str());
    return 0;
}

bool IpcServer::isReady()
{
    if (_fd < 0) {
        return false;
    }
    return KSTUtils::DomainIpc::detail::waitReadable(_fd, static_cast<int>(_readyWait.count())) > 0;
}

int IpcServer::accept()
{
    if (_fd < 0) {
        return -1;
    }
    const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // A client that stops sending in the middle of its request cannot hold the single accept loop.
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(_requestTimeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((_requestTimeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

int IpcServer::receive(int fd, std::string& text, const std::atomic<bool>* stop) const
{
    return IpcClient::recv(fd, text, _requestTimeout, stop);
}

int IpcServer::respond(int fd, const std::string& text, const std::atomic<bool>* stop) const
{
    return IpcClient::send(fd, text, _requestTimeout, stop);
}

bool IpcServer::isClientTrusted(int fd, const std::string& /*name*/)
{
    const std::optional<ucred> credentials = KSTUtils::DomainIpc::detail::peerCredentials(fd);
    if (!credentials) {
        logFailure("getsockopt SO_PEERCRED: %s (%d)\n");
        return false;
    }
    if (credentials->uid != 0) {
        ::syslog(LOG_ERR, "Reject domain socket client, pid = %d, uid = %d\n", static_cast<int>(credentials->pid),
                 static_cast<int>(credentials->uid));
        return false;
    }
    return true;
}

std::optional<ucred> IpcServer::peerOf(int fd)
{
    return KSTUtils::DomainIpc::detail::peerCredentials(fd);
}

void IpcServer::close()
{
    KSTUtils::DomainIpc::detail::closeListening(_fd, _bound);
    _bound = {};
}

} // namespace DomainIpc
