#include "orvik/socket/socket_io.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/exception/throw_errno.h"
#include "orvik/utility"

namespace orvik {

namespace {

constexpr unsigned MaxEagainRetries = 1000;
constexpr int EagainPauseMs = 100;

uint32_t toWire(uint32_t length, ConvertEndian convertEndian)
{
    return convertEndian == ConvertEndian::ToNetwork ? htonl(length) : length;
}

uint32_t fromWire(uint32_t length, ConvertEndian convertEndian)
{
    return convertEndian == ConvertEndian::ToNetwork ? ntohl(length) : length;
}

// Sends every byte of the vectors. On a send error other than EINTR/EAGAIN (errno set), the index
// of the first vector not wholly sent; none when all went out.
std::optional<size_t> sendAll(int sock, iovec* vec, size_t count)
{
    const iovec* const first = vec;
    unsigned eagainCount = 0;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = vec;
        message.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(sock, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                if (++eagainCount >= MaxEagainRetries) {
                    ORVIK_THROW(orvik::exception::Timeout, "Sendbuffer exceed maximun retry times=%lu [errno=EAGAIN]",
                                static_cast<unsigned long>(MaxEagainRetries));
                }
                orvik::msleep(EagainPauseMs);
                continue;
            }
            return static_cast<size_t>(vec - first);
        }
        if (sent > 0) {
            eagainCount = 0;
        }
        size_t left = static_cast<size_t>(sent);
        while (count > 0 && left >= vec->iov_len) {
            left -= vec->iov_len;
            ++vec;
            --count;
        }
        if (count > 0) {
            vec->iov_base = static_cast<char*>(vec->iov_base) + left;
            vec->iov_len -= left;
        }
    }
    return std::nullopt;
}

} // namespace

SocketIO::SocketIO(int sock, std::string magic, bool blCrcTail, ConvertEndian convertEndian)
    : _sock(sock), _magic(std::move(magic)), _blCrcTail(blCrcTail), _convertEndian(convertEndian)
{
    if (sock < 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid socket fd[%d]", sock);
    }
}

void SocketIO::push(const std::string& payload) const
{
    if (payload.size() > MaxFramePayloadSize) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad payload length: [%zu]", payload.size());
    }
    // One vectored send per frame: separate small sends would wait on delayed ACKs over TCP.
    uint32_t length = toWire(static_cast<uint32_t>(payload.size()), _convertEndian);
    uint32_t crc = _blCrcTail ? orvik::crc32(0, payload.data(), payload.size()) : 0;
    iovec vec[4];
    // The part of the frame each vector carries, as a failure names it.
    const char* part[4];
    size_t count = 0;
    const auto add = [&](void* base, size_t size, const char* name) {
        vec[count] = {base, size};
        part[count++] = name;
    };
    if (!_magic.empty()) {
        add(const_cast<char*>(_magic.data()), _magic.size(), "magic");
    }
    add(&length, sizeof length, "length");
    if (!payload.empty()) {
        add(const_cast<char*>(payload.data()), payload.size(), "payload");
    }
    if (_blCrcTail) {
        add(&crc, sizeof crc, "crc");
    }
    if (const std::optional<size_t> unsent = sendAll(_sock, vec, count)) {
        ORVIK_THROW_ERRNO("failed to send buffer %s", part[*unsent]);
    }
}

std::string SocketIO::pull(int readTimeout) const
{
    SocketResponseStatus status = _pull(readTimeout);
    if (status.isDisconnect) {
        ORVIK_THROW(orvik::exception::Disconnect, "no data");
    }
    return std::move(status.payload);
}

SocketResponseStatus SocketIO::pullWithStatus(int readTimeout) const
{
    return _pull(readTimeout);
}

void SocketIO::send(const void* buf, size_t size) const
{
    const ssize_t sent = sendBuffer(buf, size);
    if (sent < 0 || static_cast<size_t>(sent) != size) {
        ORVIK_THROW_ERRNO("failed to send to socket[%zu] ret[%zd]", size, sent);
    }
}

size_t SocketIO::recv(void* buf, size_t size, int readTimeout) const
{
    const ssize_t received = recvBuffer(buf, size, readTimeout);
    if (received < 0) {
        ORVIK_THROW_ERRNO("failed to recv to socket[%zu]", size);
    }
    return static_cast<size_t>(received);
}

ssize_t SocketIO::sendBuffer(const void* buf, size_t size) const
{
    if (size == 0) {
        return 0;
    }
    iovec vec{const_cast<void*>(buf), size};
    return sendAll(_sock, &vec, 1) ? -1 : static_cast<ssize_t>(size);
}

ssize_t SocketIO::recvBuffer(void* buf, size_t size, int readTimeout) const
{
    Deadline deadline;
    if (readTimeout > 0) {
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(readTimeout);
    }
    return _recvBuffer(buf, size, deadline, readTimeout);
}

void SocketIO::_waitReadable(const Deadline& deadline, int readTimeout) const
{
    for (;;) {
        int waitMs = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            waitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd entry{_sock, POLLIN, 0};
        const int ready = ::poll(&entry, 1, waitMs);
        if (ready > 0) {
            return;
        }
        if (ready == 0) {
            ORVIK_THROW(orvik::exception::Timeout, "socket client reach timeout [%d] seconds.", readTimeout);
        }
        if (errno != EINTR) {
            ORVIK_THROW_ERRNO("socket client failed to select socket [%d]", _sock);
        }
    }
}

ssize_t SocketIO::_recvBuffer(void* buf, size_t size, const Deadline& deadline, int readTimeout) const
{
    size_t done = 0;
    while (done < size) {
        _waitReadable(deadline, readTimeout);
        const ssize_t got = ::recv(_sock, static_cast<char*>(buf) + done, size - done, 0);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

SocketResponseStatus SocketIO::_pull(int readTimeout) const
{
    Deadline deadline;
    if (readTimeout > 0) {
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(readTimeout);
    }
    // A frame that stops part way is a lost peer, whatever errno the last call left behind.
    const auto receiveAll = [&](void* buf, size_t size, const char* what) {
        const ssize_t got = _recvBuffer(buf, size, deadline, readTimeout);
        if (got < 0) {
            ORVIK_THROW_ERRNO("recv %s failed, len[%zu]", what, size);
        }
        return static_cast<size_t>(got);
    };

    if (!_magic.empty()) {
        std::string magic(_magic.size(), '\0');
        const size_t got = receiveAll(magic.data(), magic.size(), "magic");
        if (got == 0) {
            return {true, {}};
        }
        if (got != magic.size()) {
            ORVIK_THROW(orvik::exception::Disconnect, "recv_to_string magic failed, len[%d]",
                        static_cast<int>(_magic.size()));
        }
        if (magic != _magic) {
            ORVIK_THROW(orvik::exception::WrongHeadMagicError, "invalid magic [%s] != [%s]", _magic.c_str(),
                        magic.c_str());
        }
    }

    uint32_t wireLength = 0;
    const size_t lengthBytes = receiveAll(&wireLength, sizeof wireLength, "length");
    if (lengthBytes == 0 && _magic.empty()) {
        return {true, {}};
    }
    if (lengthBytes != sizeof wireLength) {
        ORVIK_THROW(orvik::exception::Disconnect, "invalid data format[%d]", static_cast<int>(lengthBytes));
    }
    const uint32_t length = fromWire(wireLength, _convertEndian);
    if (length > MaxFramePayloadSize) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad payload length: [%zu]", static_cast<size_t>(length));
    }

    SocketResponseStatus status;
    status.payload.resize(length);
    if (receiveAll(status.payload.data(), length, "payload") != length) {
        ORVIK_THROW(orvik::exception::Disconnect, "recv_to_string failed, len[%d]", static_cast<int>(length));
    }

    if (_blCrcTail) {
        const uint32_t computed = orvik::crc32(0, status.payload.data(), status.payload.size());
        uint32_t received = 0;
        const size_t crcBytes = receiveAll(&received, sizeof received, "crc");
        if (crcBytes != sizeof received) {
            ORVIK_THROW(orvik::exception::Disconnect, "invalid data format[%d]", static_cast<int>(crcBytes));
        }
        if (computed != received) {
            ORVIK_THROW(orvik::exception::WrongTailCrcError, "invalid crc tail [%u] != [%u]", computed, received);
        }
    }
    return status;
}

} // namespace orvik
