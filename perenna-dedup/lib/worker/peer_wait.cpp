#include "zelmdedup-engine/worker/peer_wait.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <climits>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/worker/error_mapping.h"

namespace DedupAgent::Worker {

namespace {

// How often a wait without limit asks its limit again.
constexpr int64_t LimitCheckMilliseconds = 1000;

// After a transfer that moved nothing and left `error`: waits for `events` where it would have blocked and goes on
// after a signal; any other error throws.
void awaitPeerAfter(int error, int fd, short events, const WaitLimit& limit)
{
    if (error == EINTR) {
        return;
    }
    if (error != EAGAIN && error != EWOULDBLOCK) {
        check_socket_err(boost::system::error_code(error, boost::system::system_category()));
    }
    if (waitPeerReady(fd, events, -1, limit) == 0) {
        ORVIK_THROW(orvik::exception::Timeout, "the peer of fd[%d] %s within the limit", fd,
                    events == POLLOUT ? "took no more" : "sent no more");
    }
}

// How long a blocking connect of `fd` waits for room in a listener's queue; 0 waits without end. False with errno set
// when it cannot be set.
bool setConnectWait(int fd, int64_t milliseconds)
{
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(milliseconds / 1000);
    wait.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait)) == 0;
}

} // namespace

short waitPeerReady(int fd, short events, int64_t timeoutMilli, const WaitLimit& limit)
{
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        int64_t step = -1;
        if (timeoutMilli >= 0) {
            const int64_t elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
            step = std::max<int64_t>(timeoutMilli - elapsed, 0);
        }
        bool limited = false;
        if (limit) {
            const int64_t left = limit();
            if (left == 0) {
                return 0;
            }
            if (left != WaitLimitNone && (step < 0 || left < step)) {
                step = left;
                limited = true;
            }
            if (step < 0 || step > LimitCheckMilliseconds) {
                step = LimitCheckMilliseconds;
                limited = true;
            }
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(step, INT_MAX)));
        if (ready > 0) {
            return entry.revents;
        }
        if (ready < 0 && errno != EINTR) {
            check_socket_err(boost::system::error_code(errno, boost::system::system_category()));
        }
        if (ready == 0 && !limited) {
            return 0;
        }
    }
}

void connectWithinLimit(int fd, const sockaddr* address, socklen_t length, const WaitLimit& limit)
{
    // A Unix socket's connect cannot be polled for: it waits in the kernel, woken when the queue has room, for at most
    // the socket's send time-out, after which the limit is asked again. Later writes never block on it.
    struct WaitReset {
        int fd;
        ~WaitReset() { setConnectWait(fd, 0); }
    } reset{fd};
    for (;;) {
        int64_t step = limit ? limit() : WaitLimitNone;
        if (step == 0) {
            ORVIK_THROW(orvik::exception::Timeout, "the listener of fd[%d] took no connection within the limit", fd);
        }
        if (step < 0 || step > LimitCheckMilliseconds) {
            step = LimitCheckMilliseconds;
        }
        if (!setConnectWait(fd, step)) {
            check_socket_err(boost::system::error_code(errno, boost::system::system_category()));
        }
        if (::connect(fd, address, length) == 0) {
            return;
        }
        const int error = errno;
        if (error != EAGAIN && error != EINTR) {
            check_socket_err(boost::system::error_code(error, boost::system::system_category()));
        }
    }
}

void writeWithinLimit(int fd, const std::vector<boost::asio::const_buffer>& buffers, const WaitLimit& limit)
{
    std::vector<iovec> pieces;
    for (const boost::asio::const_buffer& buffer : buffers) {
        if (buffer.size() > 0) {
            pieces.push_back(iovec{const_cast<void*>(buffer.data()), buffer.size()});
        }
    }
    size_t first = 0;
    while (first < pieces.size()) {
        msghdr message{};
        message.msg_iov = &pieces[first];
        message.msg_iovlen = std::min<size_t>(pieces.size() - first, IOV_MAX);
        const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            awaitPeerAfter(errno, fd, POLLOUT, limit);
            continue;
        }
        for (size_t left = static_cast<size_t>(sent); left > 0;) {
            iovec& piece = pieces[first];
            const size_t taken = std::min(left, piece.iov_len);
            piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
            piece.iov_len -= taken;
            left -= taken;
            if (piece.iov_len == 0) {
                ++first;
            }
        }
    }
}

void readWithinLimit(int fd, boost::asio::mutable_buffer buffer, const WaitLimit& limit)
{
    auto* next = static_cast<char*>(buffer.data());
    for (size_t left = buffer.size(); left > 0;) {
        const ssize_t got = ::recv(fd, next, left, MSG_DONTWAIT);
        if (got == 0) {
            check_socket_err(boost::asio::error::eof);
        }
        if (got < 0) {
            awaitPeerAfter(errno, fd, POLLIN, limit);
            continue;
        }
        next += got;
        left -= static_cast<size_t>(got);
    }
}

} // namespace DedupAgent::Worker
