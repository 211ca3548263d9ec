#include "palisor/testing/full_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

namespace palisor::testing {
namespace {

[[noreturn]] void fail(int error, const char* what)
{
    throw std::system_error(error, std::generic_category(), what);
}

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) {
        throw std::invalid_argument("full listener: the path is too long: " + path);
    }
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    return address;
}

// A connect that never waits: the socket, and 0 or the connect's errno.
std::pair<int, int> connectAtOnce(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail(errno, "full listener: socket");
    }
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    return {fd, result == 0 ? 0 : errno};
}

} // namespace

FullListener::FullListener(const std::string& path)
{
    const sockaddr_un address = addressOf(path);
    _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listener < 0) {
        fail(errno, "full listener: socket");
    }
    // A backlog of 0 holds one connection.
    if (::bind(_listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(_listener, 0) != 0) {
        const int error = errno;
        ::close(_listener);
        fail(error, "full listener: bind or listen");
    }
    int error = 0;
    std::tie(_queued, error) = connectAtOnce(address);
    const auto [further, refused] = connectAtOnce(address);
    ::close(further);
    if (error != 0 || refused != EAGAIN) {
        ::close(_queued);
        ::close(_listener);
        fail(error != 0 ? error : refused, "full listener: the queue did not fill with one connection");
    }
}

FullListener::~FullListener()
{
    ::close(_queued);
    ::close(_listener);
}

void FullListener::accept()
{
    const int taken = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (taken < 0) {
        fail(errno, "full listener: accept");
    }
    ::close(taken);
}

} // namespace palisor::testing
