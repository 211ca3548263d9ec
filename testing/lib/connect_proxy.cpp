/*
 * A scripted HTTP CONNECT proxy on the loopback address. One thread accepts connections and starts
 * a thread for each, which reads the request head, records it, checks the login, plays the
 * scripted answer and, if the script says so, relays bytes to the target. The recorded requests
 * and tunnels are shared between threads under a mutex. Every wait for input also watches the stop
 * pipe, so the destructor can end all threads with a single byte.
 */
#include "palisor/testing/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>

namespace palisor::testing {
namespace {

constexpr int kPiecePauseMilliseconds = 50;
constexpr const char* kEndOfHead = "\r\n\r\n";
constexpr const char* kLoginAsked = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                    "Proxy-Authenticate: Basic realm=\"connect proxy\"\r\n"
                                    "Content-Length: 0\r\nConnection: close\r\n\r\n";

std::string base64(const std::string& bytes)
{
    // Every 3 bytes, or part of 3, become 4 characters, and EVP_EncodeBlock adds a terminating
    // NUL, hence the extra byte: 4 input bytes need 8 + 1. The resize below drops the NUL again.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

// False when the stop pipe became readable first.
bool waitReadable(int fd, int stopFd)
{
    pollfd waits[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // Stop wins when both are ready. The stop byte is never read, so the pipe stays readable for
    // every thread that polls it. A true result may also mean a hangup or error on `fd`, which the
    // caller's next call on it reveals.
    return waits[1].revents == 0;
}

int connectTo(const std::string& target)
{
    // Splits at the last colon, so "host:443" gives "host" and "443". Only the first IPv4 address
    // found is tried.
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) {
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints, &found) != 0) {
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        ::close(fd);
        ::freeaddrinfo(found);
        return -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the whole test process. send may take only part of the bytes, so the loop goes
        // on from `done`.
        const ssize_t count = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return true;
}

} // namespace

ConnectProxy::ConnectProxy(Script script, int port, int targetNetwork) : _script(std::move(script))
{
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<uint16_t>(port));
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    socklen_t length = sizeof bound;
    // With port 0 the kernel picks a free port, and getsockname reads it back into `bound` for
    // _port.
    if (_socket < 0 || ::setsockopt(_socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(_socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || ::listen(_socket, 8) != 0 ||
        ::getsockname(_socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        ::pipe2(_stopPipe, O_CLOEXEC) != 0) {
        // The close below may change errno, so the cause is kept first.
        const int saved = errno;
        if (_socket >= 0) {
            ::close(_socket);
        }
        throw std::system_error(saved, std::generic_category(), "connect proxy");
    }
    _port = ntohs(bound.sin_port);
    // The accepting thread enters the target network before it serves anyone: the connection threads it starts
    // inherit it, while the listening socket stays where it was made.
    std::promise<int> entered;
    std::future<int> enteredResult = entered.get_future();
    _thread = std::thread([this, targetNetwork, entered = std::move(entered)]() mutable {
        const bool ok = targetNetwork < 0 || ::setns(targetNetwork, CLONE_NEWNET) == 0;
        entered.set_value(ok ? 0 : errno);
        if (ok) {
            run();
        }
    });
    // Blocks until the thread has reported, so a constructed proxy is already in its target
    // network. On failure the thread skips run() and ends, and since no destructor runs for a
    // half-built object, the thread and descriptors are released here.
    if (const int error = enteredResult.get(); error != 0) {
        _thread.join();
        ::close(_socket);
        ::close(_stopPipe[0]);
        ::close(_stopPipe[1]);
        throw std::system_error(error, std::generic_category(), "connect proxy: target network");
    }
}

ConnectProxy::~ConnectProxy()
{
    const char stop = 's';
    (void)!::write(_stopPipe[1], &stop, 1);
    // The join must come before the closes: run() joins the connection threads before it returns,
    // and all of them poll these descriptors until then.
    _thread.join();
    ::close(_socket);
    ::close(_stopPipe[0]);
    ::close(_stopPipe[1]);
}

std::vector<std::string> ConnectProxy::requests() const
{
    const std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
}

std::vector<std::string> ConnectProxy::tunnels() const
{
    const std::lock_guard<std::mutex> lock(_mutex);
    return _tunnels;
}

void ConnectProxy::run()
{
    while (waitReadable(_socket, _stopPipe[0])) {
        const int connection = ::accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        // A daemon opens a tunnel for nearly every call: the threads of those already closed are joined as it goes.
        std::erase_if(_connections, [](Connection& served) {
            if (!*served.done) {
                return false;
            }
            // The flag is set as the thread's last step, so this join hardly waits.
            served.thread.join();
            return true;
        });
        // Shared, because the thread sets the flag while the entry that also holds it may move
        // within the vector.
        auto done = std::make_shared<std::atomic<bool>>(false);
        _connections.push_back({std::thread([this, connection, done] {
                                    serve(connection);
                                    ::close(connection);
                                    *done = true;
                                }),
                                done});
    }
    for (Connection& served : _connections) {
        served.thread.join();
    }
}

bool ConnectProxy::authorised(const std::string& request) const
{
    if (_script.login.empty()) {
        return true;
    }
    // The leading line break makes the match start at a header line, and the trailing one rules
    // out a longer value. The head kept by serve() includes its final blank line, so this also
    // matches the last header. Case matters here.
    const std::string expected = "\r\nProxy-Authorization: Basic " + base64(_script.login) + "\r\n";
    return request.find(expected) != std::string::npos;
}

void ConnectProxy::serve(int connection)
{
    std::string request;
    char buffer[4096];
    // The head may arrive in pieces, so the search covers all bytes so far and also finds an end
    // mark split between two reads.
    while (request.find(kEndOfHead) == std::string::npos) {
        if (!waitReadable(connection, _stopPipe[0])) {
            return;
        }
        const ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count <= 0) {
            return;
        }
        request.append(buffer, static_cast<size_t>(count));
    }
    // For "CONNECT h:1 HTTP/1.1" with its end mark and "abc" behind it, the mark starts at 20,
    // headEnd is 24 and `early` is "abc".
    const size_t headEnd = request.find(kEndOfHead) + std::string(kEndOfHead).size();
    const std::string early = request.substr(headEnd);
    request.resize(headEnd);
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        // Recorded before the login check, so refused requests are listed too.
        _requests.push_back(request);
    }
    if (!authorised(request)) {
        writeAll(connection, kLoginAsked);
        return;
    }
    for (size_t i = 0; i < _script.answer.size(); ++i) {
        pollfd stop{_stopPipe[0], POLLIN, 0};
        // Polling the stop pipe serves as a pause that a stop cuts short: 0 means the time passed.
        // Three pieces take two pauses, 100 ms.
        if (i > 0 && ::poll(&stop, 1, kPiecePauseMilliseconds) != 0) {
            return;
        }
        if (!writeAll(connection, _script.answer[i])) {
            return;
        }
    }
    if (_script.answer.empty()) {
        // Silence: hold on until the client gives up.
        while (waitReadable(connection, _stopPipe[0]) && ::read(connection, buffer, sizeof buffer) > 0) {
        }
        return;
    }
    if (_script.tunnel) {
        const auto line = request.substr(0, request.find("\r\n"));
        const auto first = line.find(' ');
        const auto second = line.find(' ', first + 1);
        // The target is the text between the first two spaces: in "CONNECT host:443 HTTP/1.1" they
        // are at 7 and 16, which gives "host:443". The answer has already gone out by now, whether
        // or not the target can be reached.
        relay(connection, line.substr(first + 1, second - first - 1), early);
    }
}

void ConnectProxy::relay(int client, const std::string& target, const std::string& early)
{
    const int server = connectTo(target);
    if (server < 0) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _tunnels.push_back(target);
    }
    // What the client sent behind its request, without waiting for the answer, is the tunnel's first bytes.
    if (!writeAll(server, early)) {
        ::close(server);
        return;
    }
    char buffer[16384];
    // A negative timeout makes poll wait without limit, so an idle limit of zero turns the limit
    // off. Traffic in either direction restarts the count.
    const int idleMs = _script.idleClose.count() > 0 ? static_cast<int>(_script.idleClose.count()) : -1;
    for (;;) {
        pollfd waits[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {_stopPipe[0], POLLIN, 0}};
        const int ready = ::poll(waits, 3, idleMs);
        if ((ready < 0 && errno != EINTR) || ready == 0) {
            break;
        }
        if (waits[2].revents != 0) {
            break;
        }
        // After an interrupted poll all revents are still 0, so `from` is -1 and the loop polls
        // again.
        const int from = waits[0].revents != 0 ? client : waits[1].revents != 0 ? server : -1;
        if (from < 0) {
            continue;
        }
        const ssize_t count = ::read(from, buffer, sizeof buffer);
        // The end of either side ends the tunnel in both directions. The client's descriptor is
        // left to the connection thread, which closes it after serve() returns.
        if (count <= 0 ||
            !writeAll(from == client ? server : client, std::string(buffer, static_cast<size_t>(count)))) {
            break;
        }
    }
    ::close(server);
}

} // namespace palisor::testing
