/*
 * Client end of the worker's Unix socket: it connects, checks that the listener runs as root, and
 * waits for the length that heads a message. An optional wait limit, set through limitWaits, is
 * shared with the message wrapper; it must be set before connect if it is to bound the connect as
 * well. Socket errors go through check_socket_err, and a wait that runs out throws Timeout.
 */
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <climits>
#include <utility>

#include "orvik/utility"
#include "zelmdedup-engine/worker/client.h"
#include "zelmdedup-engine/worker/error_mapping.h"

namespace DedupAgent::Worker {

struct Client::impl {
    // Declared before the socket, which is built on it and must be destroyed first.
    boost::asio::io_context io;
    ASIO_SOCKET socket{io};
    std::array<char, MessageWrapper::HeaderLen> buf{};
};

namespace {

void checkListenerIsRoot(ASIO_SOCKET& socket)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        ORVIK_THROW_ERRNO("failed to get the peer of fd[%d]", socket.native_handle());
    }
    if (peer.uid != 0) {
        boost::system::error_code ignored;
        // Closed before the throw, so nothing can be sent to this peer and a later connect opens a
        // new socket.
        socket.close(ignored);
        ORVIK_THROW(orvik::exception::NoPerm, "worker socket peer is not root: uid[%u], pid[%d]",
                    static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
    }
}

} // namespace

Client::Client() : _pImpl(std::make_unique<impl>()), _mw(_pImpl->socket) {}

Client::~Client()
{
    boost::system::error_code ignored;
    _pImpl->socket.close(ignored);
}

void Client::connect(const std::string& sockfile, std::optional<uint32_t> minimalSendBufSize)
{
    const boost::asio::local::stream_protocol::endpoint endpoint(sockfile);
    boost::system::error_code error;
    // Opened explicitly because connectWithinLimit needs a descriptor that already exists.
    if (!_pImpl->socket.is_open()) {
        _pImpl->socket.open(boost::asio::local::stream_protocol(), error);
        check_socket_err(error);
    }
    if (_waitLimit) {
        connectWithinLimit(_pImpl->socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size()),
                           _waitLimit);
    } else {
        _pImpl->socket.connect(endpoint, error);
        check_socket_err(error);
    }
    checkListenerIsRoot(_pImpl->socket);

    boost::asio::socket_base::send_buffer_size current;
    _pImpl->socket.get_option(current);
    if (!minimalSendBufSize) {
        return;
    }
    // The socket option takes an int, so the value must fit one before the casts below.
    if (*minimalSendBufSize >= static_cast<uint32_t>(INT32_MAX)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "size should not >= INT32_MAX [%u]", *minimalSendBufSize);
    }
    // The buffer is raised but not lowered: with a current size of 212992, a minimum of 65536
    // changes nothing, while 1048576 is requested from the system.
    if (current.value() >= static_cast<int>(*minimalSendBufSize)) {
        return;
    }
    _pImpl->socket.set_option(boost::asio::socket_base::send_buffer_size(static_cast<int>(*minimalSendBufSize)));
}

void Client::limitWaits(WaitLimit limit)
{
    // Copied first, since the next line moves from limit.
    _waitLimit = limit;
    _mw.limitWaits(std::move(limit));
}

uint32_t Client::_waitFirstLen(int64_t timeoutMilli)
{
    int64_t pollTimeout = -1;
    // NoLimit becomes -1, a poll without a time-out of its own; other negative values become 0, a
    // single look without waiting. If _waitLimit is set, it can still end the wait sooner.
    if (timeoutMilli != NoLimit) {
        if (timeoutMilli > INT32_MAX) {
            ORVIK_THROW(orvik::exception::Exception, "timeoutMilli[%ld] is too large, should be less than INT32_MAX",
                        static_cast<long>(timeoutMilli));
        }
        pollTimeout = timeoutMilli < 0 ? 0 : timeoutMilli;
    }
    const int fd = _pImpl->socket.native_handle();
    const short revents = waitPeerReady(fd, POLLIN, pollTimeout, _waitLimit);
    if (revents == 0) {
        ORVIK_THROW(orvik::exception::Timeout, "timeout, failed to poll fd[%d], timeoutMilli[%ld]", fd,
                    static_cast<long>(timeoutMilli));
    }
    // Without POLLIN, poll reported just an error or hang-up condition and there is nothing to
    // read.
    if ((revents & POLLIN) == 0) {
        ORVIK_THROW_ERRNO("read socket is not set, fd[%d]", fd);
    }
    // A socket that polls readable but has no bytes means the peer has closed the connection.
    if (_pImpl->socket.available() == 0) {
        ORVIK_THROW(orvik::exception::Disconnect,
                    "socket eof / disconnected, maybe engine worker is killed or coredump, fd[%d]", fd);
    }
    // timeoutMilli covers the wait for the first bytes; the rest of the header comes under the
    // limit given to _mw.
    _mw.receive(boost::asio::buffer(_pImpl->buf));
    return MessageWrapper::deserializeLen(_pImpl->buf.data(), MessageWrapper::HeaderLen);
}

int64_t Client::_getElapseTime(orvik::ToolTimer& timer)
{
    int64_t seconds = 0;
    int64_t microseconds = 0;
    timer.end(seconds, microseconds);
    const int64_t total = seconds * 1000000 + microseconds;
    if (total < 0) {
        ORVIK_THROW(orvik::exception::Exception, "elapse time should >= 0 [%ld]", static_cast<long>(total));
    }
    // Fractions of a millisecond are cut off: 1 second and 234567 microseconds give 1234.
    return total / 1000;
}

} // namespace DedupAgent::Worker
