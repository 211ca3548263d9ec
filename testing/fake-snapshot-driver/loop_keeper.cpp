/*
 * Keeps loop devices attached on behalf of other processes, which ask for them over a Unix socket.
 * The client functions send one text request, shut down their sending side and read the reply
 * until the keeper closes the connection. On the keeper's side a single thread accepts connections
 * one after another, checks the peer's user, and adds to or erases from the map whose entries hold
 * the devices. Where the socket file does not exist, the client functions attach and detach in
 * their own process instead.
 */
#include "loop_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <stdexcept>

namespace fake_snapshot_driver {

namespace {

// Also bounds the image path, which travels inside the request.
constexpr size_t kMaxRequest = 8192;
// A peer that sends nothing for this long is dropped.
constexpr int kReadWaitMilliseconds = 5000;

std::string socketOf(const std::string& directory)
{
    return directory + "/fake-snapshot-driver.loops";
}

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing zero byte: with the 108 bytes Linux gives this field,
    // 107 characters fit and 108 do not.
    if (path.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool writeAll(int fd, const std::string& text)
{
    for (size_t sent = 0; sent < text.size();) {
        // One send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a peer that
        // has gone into an error return; without it SIGPIPE would by default end the process.
        const ssize_t count = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        sent += static_cast<size_t>(count);
    }
    return true;
}

// What the peer sends until it shuts its side down; `complete` is false when it did not within the wait or the cap.
std::string readAll(int fd, bool& complete)
{
    std::string text;
    char buffer[1024];
    complete = false;
    // The bound is inclusive so that a text of exactly 8192 bytes gets another round in which its
    // end can be seen. At 8193 the loop stops and `complete` stays false.
    while (text.size() <= kMaxRequest) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, kReadWaitMilliseconds) <= 0) {
            return text;
        }
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return text;
        }
        if (count == 0) {
            complete = true;
            return text;
        }
        text.append(buffer, static_cast<size_t>(count));
    }
    return text;
}

// The keeper's answer to `request`, or the text of its failure.
std::string ask(const std::string& directory, const std::string& request)
{
    const std::string path = socketOf(directory);
    const sockaddr_un address = addressOf(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    bool complete = false;
    std::string reply;
    // The steps stop at the first failure. The shutdown marks the end of the request: without it
    // the keeper's readAll() would wait for more, time out and send no answer.
    const bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                      writeAll(fd, request) && ::shutdown(fd, SHUT_WR) == 0;
    // Saved at once, since close() may overwrite errno.
    const int error = errno;
    if (sent) {
        reply = readAll(fd, complete);
    }
    ::close(fd);
    if (!sent) {
        throw std::runtime_error("no loop keeper at " + path + ": " + std::strerror(error));
    }
    // A keeper that closes without answering, as it does for a foreign user, leaves the reply
    // empty and ends here too.
    if (!complete || reply.rfind("ok ", 0) != 0) {
        throw std::runtime_error("loop keeper: " + reply);
    }
    // Cuts the "ok " off: "ok /dev/loop7" gives "/dev/loop7".
    return reply.substr(3);
}

} // namespace

LoopKeeper::LoopKeeper(const std::string& directory) : _socketPath(socketOf(directory))
{
    // Comes first, so a path that is too long throws before a socket is opened or a file removed.
    const sockaddr_un address = addressOf(_socketPath);
    _socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(_socketPath.c_str());
    // Binding fails when the name exists, so a socket file left by an earlier run has to be gone
    // by now.
    if (_socket < 0 || ::bind(_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_socket, 16) != 0 || ::pipe2(_stopPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        if (_socket >= 0) {
            ::close(_socket);
        }
        ::unlink(_socketPath.c_str());
        throw std::runtime_error("loop keeper at " + _socketPath + ": " + std::strerror(error));
    }
    // The test programs fork right after this (a sanitizer's allocator keeps no lock over a fork): the thread is let
    // go only once it is about to wait, with nothing of its start-up left to allocate.
    std::future<void> started = _waiting.get_future();
    _thread = std::thread([this] { serve(); });
    started.wait();
}

LoopKeeper::~LoopKeeper()
{
    const char stop = 's';
    // One byte in the pipe wakes the poll in serve(). If it cannot be written, the join below
    // would never return, so the process ends instead.
    if (::write(_stopPipe[1], &stop, 1) != 1) {
        std::terminate();
    }
    // The descriptors are closed only after the join, as the thread still polls them. The held
    // devices are let go after this body, when the map is destroyed, and by then no other thread
    // uses it.
    _thread.join();
    ::close(_socket);
    ::close(_stopPipe[0]);
    ::close(_stopPipe[1]);
    ::unlink(_socketPath.c_str());
}

void LoopKeeper::serve()
{
    _waiting.set_value();
    for (;;) {
        pollfd entries[] = {{_socket, POLLIN, 0}, {_stopPipe[0], POLLIN, 0}};
        // An interrupted poll leaves both results at zero, so the loop simply starts another
        // round.
        if (::poll(entries, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // Looked at before the socket, so a stop is not held up by connections still queued.
        if (entries[1].revents != 0) {
            return;
        }
        if (entries[0].revents != 0) {
            // Connections are served one at a time: a silent peer keeps the next ones waiting
            // until readAll() gives up on it.
            const int connection = ::accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                answer(connection);
                ::close(connection);
            }
        }
    }
}

// A refused peer or an unfinished request gets no text at all; the caller closes the connection,
// and ask() reports that as a failure.
void LoopKeeper::answer(int connection)
{
    // Only a process of this user, root, is answered.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
        return;
    }
    bool complete = false;
    const std::string request = readAll(connection, complete);
    if (complete) {
        writeAll(connection, handle(request));
    }
}

// Everything after the prefix is the argument, blanks included. Exceptions become an "error"
// reply, so a failed attach reaches the client and does not end the serving thread.
std::string LoopKeeper::handle(const std::string& request)
{
    try {
        for (const char* reads : {"attach buffered ", "attach direct "}) {
            if (request.rfind(reads, 0) == 0) {
                auto loop = palisor::testing::LoopDevice::readOnly(request.substr(std::strlen(reads)),
                                                                   std::strcmp(reads, "attach direct ") == 0
                                                                       ? palisor::testing::LoopReads::direct
                                                                       : palisor::testing::LoopReads::buffered);
                // Copied before the move, after which `loop` is null. The path is both the map's
                // key and the reply.
                const std::string path = loop->path();
                _held[path] = std::move(loop);
                return "ok " + path;
            }
        }
        if (request.rfind("release ", 0) == 0) {
            // Erasing destroys the keeper's hold on the device. A path it does not hold is no
            // error and gets the same reply.
            _held.erase(request.substr(std::strlen("release ")));
            return "ok released";
        }
        return "error unknown request";
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

std::string attachKept(const std::string& directory, const std::string& image, palisor::testing::LoopReads reads)
{
    // The file's presence alone decides. If it exists but nothing listens there, ask() throws and
    // there is no fallback to a local attach.
    if (!std::filesystem::exists(socketOf(directory))) {
        return palisor::testing::LoopDevice::readOnly(image, reads)->keepAttached();
    }
    const std::string loop =
        ask(directory,
            std::string(reads == palisor::testing::LoopReads::direct ? "attach direct " : "attach buffered ") + image);
    palisor::testing::makeLoopNode(loop);
    return loop;
}

void releaseKept(const std::string& directory, const std::string& loop)
{
    if (!std::filesystem::exists(socketOf(directory))) {
        palisor::testing::detachLoop(loop);
        return;
    }
    // The reply carries nothing of use; a failure arrives as an exception.
    ask(directory, "release " + loop);
}

} // namespace fake_snapshot_driver
