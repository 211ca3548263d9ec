#include <kst-utils/platform/linux/socket-util.h>

#include <kst-utils/platform/linux/domain-ipc.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "orvik/os/fixed_name.h"

namespace KSTUtils::DomainIpc::detail {

namespace {

int waitFor(int fd, short events, int timeoutMs)
{
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, timeoutMs);
}

} // namespace

int waitReadable(int fd, int timeoutMs)
{
    return waitFor(fd, POLLIN, timeoutMs);
}

int waitWritable(int fd, int timeoutMs)
{
    return waitFor(fd, POLLOUT, timeoutMs);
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
    if (!unixAddress(path)) {
        ::syslog(LOG_WARNING, "Channel: socket path too long: '%s'\n", path.c_str());
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::syslog(LOG_WARNING, "Channel: Can not open socket. %s\n", std::strerror(errno));
        return -1;
    }
    if (orvik::os::connectNoFollow(fd, path) != 0) {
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

namespace {

void logFailure(const char* format)
{
    const int error = errno;
    ::syslog(LOG_ERR, format, std::strerror(error), error);
    errno = error;
}

// The bind applies the umask to the mode; the socket file just bound, never a link put in its place, gets exactly
// `mode` through a descriptor of the file itself.
int setBoundMode(const std::string& path, mode_t mode, BoundName& bound)
{
    const int file = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        return -1;
    }
    struct stat status {};
    int result = -1;
    if (::fstat(file, &status) == 0 && S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid()) {
        const std::string byDescriptor = "/proc/self/fd/" + std::to_string(file);
        result = ::chmod(byDescriptor.c_str(), mode);
        bound.dev = status.st_dev;
        bound.ino = status.st_ino;
    } else {
        errno = EPERM;
    }
    const int error = errno;
    ::close(file);
    errno = error;
    return result;
}

} // namespace

int bindAtFixedName(int fd, const std::string& path, mode_t mode, BoundName& bound)
{
    const char* failed = "bind: %s (%d)\n";
    const auto bindFresh = [&](const std::string& fresh) {
        const std::optional<sockaddr_un> address = unixAddress(fresh);
        if (!address) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
            return -1;
        }
        if (setBoundMode(fresh, mode, bound) != 0) {
            failed = "chmod: %s (%d)\n";
            return -1;
        }
        return 0;
    };
    const auto holderOf = [](const struct stat& held) {
        const bool ours = S_ISSOCK(held.st_mode) && held.st_uid == ::geteuid();
        return ours ? orvik::os::Holder::Remove : orvik::os::Holder::MoveAside;
    };
    const std::optional<orvik::os::FixedNameClaim> claim = orvik::os::claimFixedName(path, bindFresh, holderOf);
    if (!claim) {
        logFailure(failed);
        return -1;
    }
    bound.path = path;
    if (claim->error != 0) {
        errno = claim->error;
        logFailure("move aside: %s (%d)\n");
    } else if (!claim->aside.empty()) {
        ::syslog(LOG_WARNING, "moved '%s' of uid %u, mode %o aside to '%s'\n", path.c_str(),
                 static_cast<unsigned>(claim->displaced.st_uid), static_cast<unsigned>(claim->displaced.st_mode),
                 claim->aside.c_str());
    }
    return 0;
}

void closeListening(int& fd, const BoundName& bound)
{
    if (fd < 0) {
        return;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
    struct stat status {};
    if (!bound.path.empty() && ::lstat(bound.path.c_str(), &status) == 0 && status.st_dev == bound.dev &&
        status.st_ino == bound.ino) {
        ::unlink(bound.path.c_str());
    }
}

} // namespace KSTUtils::DomainIpc::detail
