#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <kst-utils/platform/linux/domain-ipc.h>
#include <kst-utils/platform/linux/socket-util.h>

#include "orvik/threads/wait_clock.h"
#include "perenna-client/domain_ipc.h"

namespace DomainIpc {

namespace {

int recvOrShutDown(int fd, std::string& text, const std::function<bool()>& stopped)
{
    const int result = KSTUtils::DomainIpc::IpcClient::recvFrame(fd, text, stopped, kMaxMessage);
    if (result != 0) {
        // What is left of a broken message must not be read as the next one.
        ::shutdown(fd, SHUT_RDWR);
    }
    return result;
}

// True once `cancel` is set or `limit` from now has passed.
std::function<bool()> endedWithin(std::chrono::milliseconds limit, const std::atomic<bool>* cancel)
{
    const auto deadline = orvik::threads::waitClockNow() + limit;
    return [deadline, cancel] {
        return (cancel != nullptr && cancel->load()) || orvik::threads::waitClockNow() >= deadline;
    };
}

} // namespace

IpcClient::~IpcClient()
{
    close();
}

int IpcClient::connect(const std::string& path)
{
    // Requests and credentials go to a root listener only.
    return KSTUtils::DomainIpc::detail::reconnectTrusted(_fd, path, true);
}

void IpcClient::close()
{
    KSTUtils::DomainIpc::detail::closeConnected(_fd);
}

int IpcClient::send(const std::string& text)
{
    return send(_fd, text);
}

int IpcClient::recv(std::string& text)
{
    return recv(_fd, text, nullptr);
}

int IpcClient::recv(std::string& text, std::chrono::milliseconds limit)
{
    return recv(_fd, text, limit, nullptr);
}

int IpcClient::send(int fd, const std::string& text)
{
    return KSTUtils::DomainIpc::IpcClient::send(fd, text);
}

int IpcClient::send(int fd, const std::string& text, std::chrono::milliseconds limit, const std::atomic<bool>* cancel)
{
    const int result = KSTUtils::DomainIpc::IpcClient::sendFrame(fd, text, endedWithin(limit, cancel));
    if (result != 0) {
        // The client must not take what went of a message for the whole of it.
        ::shutdown(fd, SHUT_RDWR);
    }
    return result;
}

int IpcClient::recv(int fd, std::string& text)
{
    return recv(fd, text, nullptr);
}

int IpcClient::recv(int fd, std::string& text, const std::atomic<bool>* cancel)
{
    std::function<bool()> stopped;
    if (cancel != nullptr) {
        stopped = [cancel] { return cancel->load(); };
    }
    return recvOrShutDown(fd, text, stopped);
}

int IpcClient::recv(int fd, std::string& text, std::chrono::milliseconds limit, const std::atomic<bool>* cancel)
{
    return recvOrShutDown(fd, text, endedWithin(limit, cancel));
}

bool IpcClient::isReady(int fd)
{
    int result = 0;
    do {
        result = KSTUtils::DomainIpc::detail::waitReadable(fd, 1000);
    } while (result < 0 && errno == EINTR);
    return result != 0;
}

} // namespace DomainIpc
