#include <kst-utils/platform/linux/domain-ipc.h>

#include <kst-utils/platform/linux/socket-util.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace KSTUtils::DomainIpc {

namespace {

constexpr int kBacklog = 8;
// Only our own user (and root) may connect.
constexpr mode_t kSocketFileMode = 0600;

void logFailure(const char* format)
{
    const int error = errno;
    ::syslog(LOG_ERR, format, std::strerror(error), error);
}

void closeConnection(int& fd)
{
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        fd = -1;
    }
}

} // namespace

IpcServer::~IpcServer()
{
    close();
}

int IpcServer::open(const std::string& path)
{
    if (path.empty()) {
        return -1;
    }
    const std::optional<sockaddr_un> address = detail::unixAddress(path);
    if (!address) {
        ::syslog(LOG_ERR, "socket path too long: '%s'\n", path.c_str());
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logFailure("socket: %s (%d)\n");
        return -1;
    }
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    _fd = fd;
    // The mode of the socket inode is the mode bind gives the file: no moment with a wider one, no umask change.
    if (::fchmod(fd, kSocketFileMode) != 0) {
        logFailure("fchmod: %s (%d)\n");
        close();
        return -1;
    }
    if (detail::bindAtFixedName(fd, path, kSocketFileMode, _bound) != 0) {
        close();
        return -1;
    }
    if (::listen(fd, kBacklog) != 0) {
        logFailure("listen: %s (%d)\n");
        close();
        return -1;
    }
    ::syslog(LOG_INFO, "listening on domain socket '%s'\n", path.c_str());
    return 0;
}

bool IpcServer::isReady(pid_t peerPid)
{
    if (_fd < 0) {
        return false;
    }
    const int timeoutMs = static_cast<int>(_timeout.tv_sec * 1000 + _timeout.tv_usec / 1000);
    if (detail::waitReadable(_fd, timeoutMs) <= 0) {
        return false;
    }
    closeConnection(_accept_fd);
    const int fd = accept();
    if (fd < 0) {
        logFailure("accept: %s (%d)\n");
        return false;
    }
    const std::optional<ucred> peer = detail::peerCredentials(fd);
    if (!peer || !detail::isTrustedUser(peer->uid) || (peerPid != kAnyPeer && peer->pid != peerPid)) {
        ::syslog(LOG_WARNING, "refused peer pid %d, uid %d\n", peer ? static_cast<int>(peer->pid) : -1,
                 peer ? static_cast<int>(peer->uid) : -1);
        int refused = fd;
        closeConnection(refused);
        return false;
    }
    _accept_fd = fd;
    return true;
}

void IpcServer::close()
{
    closeConnection(_accept_fd);
    detail::closeListening(_fd, _bound);
    _bound = {};
}

int IpcServer::send(const std::string& request, bool* /*abort*/)
{
    return IpcClient::send(_accept_fd, request);
}

int IpcServer::recv(std::string& response, bool* /*abort*/)
{
    return IpcClient::recv(_accept_fd, response, nullptr);
}

int IpcServer::accept()
{
    if (_fd < 0) {
        return -1;
    }
    return ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

} // namespace KSTUtils::DomainIpc
