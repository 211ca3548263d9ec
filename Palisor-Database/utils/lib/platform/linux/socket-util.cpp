#include <kst-utils/platform/linux/socket-util.h>

#include <kst-utils/platform/linux/domain-ipc.h>

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace KSTUtils::DomainIpc::detail {

int waitReadable(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs);
}

std::optional<sockaddr_un> unixAddress(const std::string& path)
{
    if (path.size() > kMaxSocketPath) {
        return std::nullopt;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

std::optional<ucred> peerCredentials(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    return credentials;
}

bool isTrustedUser(uid_t uid)
{
    return uid == 0 || uid == ::geteuid();
}

int connectUnixStream(const std::string& path)
{
    const std::optional<sockaddr_un> address = unixAddress(path);
    if (!address) {
        ::syslog(LOG_WARNING, "Channel: socket path too long: '%s'\n", path.c_str());
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::syslog(LOG_WARNING, "Channel: Can not open socket. %s\n", std::strerror(errno));
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        ::syslog(LOG_WARNING, "Channel: Can not connect to server at '%s'. %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectTrustedListener(const std::string& path, bool rootOnly)
{
    const int fd = connectUnixStream(path);
    if (fd < 0) {
        return -1;
    }
    const std::optional<ucred> listener = peerCredentials(fd);
    if (!listener || (rootOnly ? listener->uid != 0 : !isTrustedUser(listener->uid))) {
        ::syslog(LOG_WARNING, "Channel: server at '%s' runs as user %d, refused\n", path.c_str(),
                 listener ? static_cast<int>(listener->uid) : -1);
        ::close(fd);
        return -1;
    }
    return fd;
}

int reconnectTrusted(int& fd, const std::string& path, bool rootOnly)
{
    const int connected = connectTrustedListener(path, rootOnly);
    if (connected < 0) {
        return -1;
    }
    closeConnected(fd);
    fd = connected;
    return 0;
}

void closeConnected(int& fd)
{
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        fd = -1;
    }
}

void closeListening(int& fd)
{
    if (fd < 0) {
        return;
    }
    sockaddr_un bound{};
    socklen_t length = sizeof bound;
    const bool known = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
    if (!known) {
        const int error = errno;
        ::syslog(LOG_ERR, "getsockname: %s (%d).\n", std::strerror(error), error);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
    // An unbound socket reports no path.
    if (known && length > offsetof(sockaddr_un, sun_path) && bound.sun_path[0] != '\0') {
        ::unlink(bound.sun_path);
    }
}

} // namespace KSTUtils::DomainIpc::detail
