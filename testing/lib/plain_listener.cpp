/*
 * Opens a plain TCP listener on an IPv4 address and records what clients send, never sending data
 * back. The constructor finishes the socket setup before it starts the thread, which serves one
 * connection at a time and appends the bytes to a string guarded by a mutex. The destructor wakes
 * that thread through a pipe and joins it before it closes the descriptors.
 */
#include "palisor/testing/plain_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace palisor::testing {
namespace {

// The longest silence allowed on a connection; the wait starts anew after each read.
constexpr int QuietMilliseconds = 300;

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

std::optional<std::string> nonLoopbackAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        // The top byte in host order tells loopback apart: 0x7f000001 shifted right by 24 gives
        // 127 and is skipped.
        if ((ntohl(address->sin_addr.s_addr) >> 24) != 127 &&
            ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
            found = text;
        }
    }
    ::freeifaddrs(list);
    return found;
}

PlainListener::PlainListener(const std::string& address, int port, Reply reply) : _address(address), _reply(reply)
{
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + address);
    }
    _socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    socklen_t length = sizeof bound;
    const char* failed = nullptr;
    if (_socket < 0) {
        failed = "plain listener: socket";
    } else if (::setsockopt(_socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
               ::setsockopt(_socket, SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof reuse) != 0) {
        failed = "plain listener: address reuse";
    } else if (::bind(_socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
        failed = "plain listener: bind";
    } else if (::listen(_socket, 16) != 0) {
        // getsockname overwrites bound with the real port, which matters when port 0 let the
        // kernel choose. pipe2 comes last, so a failure at any step leaves only the socket to
        // close.
        failed = "plain listener: listen";
    } else if (::getsockname(_socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
               ::pipe2(_stopPipe, O_CLOEXEC) != 0) {
        failed = "plain listener";
    }
    if (failed != nullptr) {
        // The destructor does not run when a constructor throws, so the socket is closed here, and
        // errno is kept across that close for fail().
        const int saved = errno;
        if (_socket >= 0) {
            ::close(_socket);
        }
        errno = saved;
        fail(failed);
    }
    _port = ntohs(bound.sin_port);
    // With Unaccepted no thread runs: the kernel still completes handshakes into the backlog, but
    // nothing is accepted or recorded.
    if (_reply != Reply::Unaccepted) {
        _thread = std::thread([this] { run(); });
    }
}

PlainListener::~PlainListener()
{
    // One byte makes the stop pipe readable and ends the endless poll in run(). Joining first
    // ensures the thread no longer uses the descriptors closed below.
    if (_thread.joinable()) {
        const char stop = 's';
        (void)!::write(_stopPipe[1], &stop, 1);
        _thread.join();
    }
    ::close(_socket);
    ::close(_stopPipe[0]);
    ::close(_stopPipe[1]);
}

std::string PlainListener::received() const
{
    const std::lock_guard<std::mutex> lock(_mutex);
    return _received;
}

void PlainListener::run()
{
    for (;;) {
        // Built anew each round with zero revents, so an interrupted poll falls through both
        // checks and simply waits again.
        pollfd waits[2] = {{_socket, POLLIN, 0}, {_stopPipe[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (waits[1].revents != 0) {
            return;
        }
        if (waits[0].revents == 0) {
            continue;
        }
        const int connection = ::accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        // Counted before the reply is chosen, so reset connections count too.
        ++_connections;
        if (_reply == Reply::Reset) {
            // A close with a zero linger time sends RST instead of FIN.
            const linger reset{1, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(connection);
            continue;
        }
        pollfd readable{connection, POLLIN, 0};
        char buffer[4096];
        while (::poll(&readable, 1, QuietMilliseconds) > 0) {
            const ssize_t count = ::read(connection, buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            const std::lock_guard<std::mutex> lock(_mutex);
            _received.append(buffer, static_cast<size_t>(count));
        }
        ::close(connection);
    }
}

} // namespace palisor::testing
