#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <kst-utils/platform/linux/domain-ipc.h>

#include "perenna-client/domain_ipc.h"

namespace DomainIpc {

IpcClient::~IpcClient()
{
    close();
}

int IpcClient::connect(const std::string& path)
{
    if (path.size() > kMaxSocketPath) {
        ::syslog(LOG_WARNING, "Channel: socket path too long: '%s'\n", path.c_str());
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::syslog(LOG_WARNING, "Channel: Can not open socket. %s\n", std::strerror(errno));
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::syslog(LOG_WARNING, "Channel: Can not connect to server at '%s'. %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    // Anybody may bind a socket at a stale path in /tmp; requests and credentials go to a root listener only.
    ucred listener{};
    socklen_t length = sizeof listener;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &length) != 0 || listener.uid != 0) {
        ::syslog(LOG_WARNING, "Channel: server at '%s' does not run as root, refused\n", path.c_str());
        ::close(fd);
        return -1;
    }
    close();
    _fd = fd;
    return 0;
}

void IpcClient::close()
{
    if (_fd >= 0) {
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        _fd = -1;
    }
}

int IpcClient::send(const std::string& text)
{
    return send(_fd, text);
}

int IpcClient::recv(std::string& text)
{
    return recv(_fd, text, nullptr);
}

int IpcClient::send(int fd, const std::string& text)
{
    return KSTUtils::DomainIpc::IpcClient::send(fd, text);
}

int IpcClient::recv(int fd, std::string& text)
{
    return recv(fd, text, nullptr);
}

int IpcClient::recv(int fd, std::string& text, const std::atomic<bool>* cancel)
{
    std::function<bool()> stopped;
    if (cancel != nullptr) {
        stopped = [cancel] { return cancel->load(); };
    }
    const int result = KSTUtils::DomainIpc::IpcClient::recvFrame(fd, text, stopped, kMaxMessage);
    if (result != 0) {
        // What is left of a broken message must not be read as the next one.
        ::shutdown(fd, SHUT_RDWR);
    }
    return result;
}

bool IpcClient::isReady(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    int result = 0;
    do {
        result = ::poll(&entry, 1, 1000);
    } while (result < 0 && errno == EINTR);
    return result != 0;
}

} // namespace DomainIpc
