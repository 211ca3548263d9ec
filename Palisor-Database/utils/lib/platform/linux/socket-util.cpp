#include "platform/linux/socket-util.h"

#include <kst-utils/platform/linux/domain-ipc.h>

#include <poll.h>
#include <unistd.h>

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

} // namespace KSTUtils::DomainIpc::detail
