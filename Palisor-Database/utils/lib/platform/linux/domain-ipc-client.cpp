#include <kst-utils/platform/linux/domain-ipc.h>

#include <kst-utils/platform/linux/socket-util.h>

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace KSTUtils::DomainIpc {

namespace {

constexpr size_t kReadChunk = 1023;

} // namespace

IpcClient::~IpcClient()
{
    close();
}

int IpcClient::connect(const std::string& path, int /*timeout*/)
{
    return detail::reconnectTrusted(_fd, path, false);
}

void IpcClient::close()
{
    detail::closeConnected(_fd);
}

bool IpcClient::isReady()
{
    return isReady(_fd, 1);
}

int IpcClient::send(const std::string& request, abort_t* /*abort*/)
{
    return send(_fd, request);
}

int IpcClient::recv(std::string& response, abort_t* abort)
{
    return recv(_fd, response, abort);
}

bool IpcClient::isReady(int fd, int timeout)
{
    const int result = detail::waitReadable(fd, timeout * 1000);
    if (result < 0) {
        return errno != EINTR;
    }
    return result > 0;
}

int IpcClient::send(int fd, const std::string& request)
{
    return sendFrame(fd, request, nullptr);
}

int IpcClient::sendFrame(int fd, const std::string& request, const std::function<bool()>& stopped)
{
    // The receiver ends the frame at the first terminator and would parse a truncated message.
    if (request.find(kFrameTerminator) != std::string::npos) {
        ::syslog(LOG_ERR, "Refused to write request: payload holds the frame terminator\n");
        return -1;
    }
    if (request.size() > kMaxFramePayload) {
        ::syslog(LOG_ERR, "Refused to write request: %zu bytes exceed the frame limit\n", request.size());
        return -1;
    }
    const std::string frame = request + kFrameTerminator;
    // No SIGPIPE: a peer that went away is a failed send, not the end of this process.
    const int flags = MSG_NOSIGNAL | (stopped ? MSG_DONTWAIT : 0);
    size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t count = ::send(fd, frame.data() + sent, frame.size() - sent, flags);
        if (count < 0) {
            const int error = errno;
            if (stopped && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
                // A peer that reads nothing more holds the send until told to stop.
                if (stopped()) {
                    return -1;
                }
                detail::waitWritable(fd, 1000);
                continue;
            }
            ::syslog(LOG_ERR, "Failed to write request, %d: %s\n", error, std::strerror(error));
            return -1;
        }
        sent += static_cast<size_t>(count);
    }
    return 0;
}

int IpcClient::recv(int fd, std::string& response)
{
    return recv(fd, response, nullptr);
}

int IpcClient::recv(int fd, std::string& response, abort_t* abort)
{
    if (abort == nullptr) {
        return recvFrame(fd, response, nullptr, kMaxFramePayload);
    }
    return recvFrame(
        fd, response, [abort] { return *abort != 0; }, kMaxFramePayload);
}

int IpcClient::recvFrame(int fd, std::string& response, const std::function<bool()>& stopped, size_t maxPayload)
{
    response.clear();
    char buffer[kReadChunk];
    for (;;) {
        if (stopped) {
            if (stopped()) {
                return -1;
            }
            if (!isReady(fd, 1)) {
                continue;
            }
        }
        const ssize_t count = ::recv(fd, buffer, kReadChunk, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::syslog(LOG_ERR, "Failed to read response, %d: %s\n", error, std::strerror(error));
            return -1;
        }
        if (count == 0) {
            return -1;
        }
        // Only the last bytes already seen can begin a terminator that this read completes.
        const size_t searchFrom =
            response.size() > kFrameTerminatorSize - 1 ? response.size() - (kFrameTerminatorSize - 1) : 0;
        response.append(buffer, static_cast<size_t>(count));
        const size_t end = response.find(kFrameTerminator, searchFrom);
        if (end != std::string::npos) {
            if (end > maxPayload) {
                break;
            }
            response.resize(end);
            return 0;
        }
        // Without a terminator, the payload holds at least everything but the last 12 bytes.
        if (response.size() > maxPayload + kFrameTerminatorSize - 1) {
            break;
        }
    }
    ::syslog(LOG_ERR, "Failed to read response: frame exceeds %zu bytes\n", maxPayload);
    response.clear();
    return -1;
}

} // namespace KSTUtils::DomainIpc
