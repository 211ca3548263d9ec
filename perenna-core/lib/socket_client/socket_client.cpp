#include "orvik/socket/socket_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "orvik/exception/error_json.h"
#include "orvik/exception/throw.h"
#include "orvik/exception/throw_errno.h"
#include "orvik/fmt/json.h"
#include "orvik/os/fixed_name.h"
#include "orvik/utility"

namespace orvik {

namespace {

constexpr int WaitSocketTries = 100;
constexpr int WaitSocketPauseMs = 100;

void check_json_error(const Json::Value& answer)
{
    if (answer.isObject() && answer.isMember("error")) {
        orvik::exception::throwFromJson(answer["error"], 0);
    }
}

// Waits for an answer a second at a time, giving the caller's check a say between waits.
template <typename Client> auto waitForAnswer(Client& client, unsigned int readTimeout, const RegularCheck& check)
{
    for (unsigned int elapsed = 0; readTimeout == 0 || elapsed < readTimeout; ++elapsed) {
        if (client.ready(1)) {
            return client.pull(0);
        }
        if (check) {
            check(static_cast<int>(elapsed));
        }
    }
    ORVIK_THROW(orvik::exception::Timeout, "timeout [%d] occurs but no response.", static_cast<int>(readTimeout));
}

} // namespace

SocketClientBase::SocketClientBase(const Path& socketPath, const std::string& magic)
    : _socketPath(socketPath), _port(-1), _magic(magic), _blCrcTail(false)
{}

SocketClientBase::SocketClientBase(const std::string& ip, int port, const std::string& magic)
    : _ip(ip), _port(port), _magic(magic), _blCrcTail(true)
{}

SocketClientBase::~SocketClientBase()
{
    disconnect();
}

void SocketClientBase::connect(ConvertEndian convertEndian)
{
    disconnect();
    if (!_socketPath.empty()) {
        _connectSocketFile();
    } else {
        _connectInternetPort();
    }
    _sio = std::make_unique<SocketIO>(_sock, _magic, _blCrcTail, convertEndian);
}

void SocketClientBase::disconnect()
{
    if (_sock >= 0) {
        ::close(_sock);
        _sock = -1;
    }
    _sio.reset();
}

bool SocketClientBase::isConnected() const
{
    return _sock >= 0 && _sio;
}

bool SocketClientBase::ready(unsigned int readTimeout) const
{
    if (readTimeout == 0) {
        ORVIK_THROW(orvik::exception::Exception, "bad parameter [%d]", 0);
    }
    if (readTimeout > static_cast<unsigned int>(INT_MAX)) {
        return true;
    }
    const int waitMs = readTimeout > static_cast<unsigned int>(INT_MAX / 1000) ? INT_MAX : readTimeout * 1000;
    for (;;) {
        pollfd entry{_sock, POLLIN, 0};
        const int result = ::poll(&entry, 1, waitMs);
        if (result >= 0) {
            return result > 0;
        }
        if (errno != EINTR) {
            ORVIK_THROW_ERRNO("socket client failed to select socket [%d]", _sock);
        }
    }
}

void SocketClientBase::send(const void* buf, size_t size) const
{
    _io().send(buf, size);
}

size_t SocketClientBase::recv(void* buf, size_t size, int readTimeout) const
{
    return _io().recv(buf, size, readTimeout);
}

uid_t SocketClientBase::peerUid() const
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (!isConnected() || ::getsockopt(_sock, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        ORVIK_THROW_ERRNO("failed to get peer credentials of socket[%s]", _socketPath.c_str());
    }
    return credentials.uid;
}

const SocketIO& SocketClientBase::_io() const
{
    if (!_sio) {
        ORVIK_THROW(orvik::exception::Exception, "Socket not connected[%s]", _socketPath.c_str());
    }
    return *_sio;
}

void SocketClientBase::_connectSocketFile()
{
    if (_socketPath.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "_socketPath is empty");
    }
    constexpr size_t AddressRoom = sizeof(sockaddr_un::sun_path);
    if (_socketPath.size() >= AddressRoom) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "addr size not enough, socket_path [%zd][%s][%zd]",
                    static_cast<ssize_t>(AddressRoom), _socketPath.c_str(), static_cast<ssize_t>(_socketPath.size()));
    }
    // Never through a link at the name: another local user may have put one there while the server was down.
    _sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_sock < 0) {
        ORVIK_THROW_ERRNO("failed to open domain socket");
    }
    if (os::connectNoFollow(_sock, _socketPath.str()) != 0) {
        const int error = errno;
        disconnect();
        if (error == ENOENT) {
            ORVIK_THROW(orvik::exception::Disconnect, "Socket file not found[%s]", _socketPath.c_str());
        }
        ORVIK_THROW_ERRNO_VALUE(error, "failed to connect socket[%s]", _socketPath.c_str());
    }
}

void SocketClientBase::_connectInternetPort()
{
    if (_ip.empty() || _port < 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "_ip[%s] is sempty or wrong port [%d]", _ip.c_str(), _port);
    }
    _sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_sock < 0) {
        ORVIK_THROW_ERRNO("failed to open internet socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::inet_addr(_ip.c_str());
    address.sin_port = htons(static_cast<uint16_t>(_port));
    if (::connect(_sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        disconnect();
        ORVIK_THROW_ERRNO_VALUE(error, "failed to connect ip[%s] port[%d]", _ip.c_str(), _port);
    }
}

void SocketClientBase::_setTcpNoDelay(bool enable)
{
    if (_sock < 0) {
        ORVIK_THROW(orvik::exception::Exception, "Socket not connected[%s] port[%d]", _socketPath.c_str(), _port);
    }
    const int value = enable ? 1 : 0;
    if (::setsockopt(_sock, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
        ORVIK_THROW_ERRNO("failed to setsockopt TCP_NODELAY");
    }
}

void SocketClient::push(const Json::Value& data) const
{
    _io().push(orvik::fmt::to_string(data));
}

Json::Value SocketClient::pull(int readTimeout) const
{
    return orvik::fmt::to_json(_io().pull(readTimeout));
}

Json::Value SocketClient::request(const Json::Value& data, int readTimeout)
{
    push(data);
    Json::Value answer = pull(readTimeout);
    check_json_error(answer);
    return answer;
}

Json::Value SocketClient::request(const Json::Value& data, unsigned int readTimeout, const RegularCheck& regularCheck)
{
    push(data);
    Json::Value answer = waitForResponse(readTimeout, regularCheck);
    check_json_error(answer);
    return answer;
}

Json::Value SocketClient::requestAndValidateResponse(const Json::Value& data,
                                                     const std::vector<std::string>& validateKeys, int readTimeout)
{
    Json::Value answer = request(data, readTimeout);
    checkJsonResponse(answer, validateKeys);
    return answer;
}

Json::Value SocketClient::requestAndValidateResponse(const Json::Value& data,
                                                     const std::vector<std::string>& validateKeys, int readTimeout,
                                                     const RegularCheck& regularCheck)
{
    Json::Value answer = request(data, static_cast<unsigned int>(std::max(readTimeout, 0)), regularCheck);
    checkJsonResponse(answer, validateKeys);
    return answer;
}

Json::Value SocketClient::waitForResponse(unsigned int readTimeout, const RegularCheck& regularCheck)
{
    return waitForAnswer(*this, readTimeout, regularCheck);
}

void SocketClient::checkJsonResponse(const Json::Value& resp, const std::vector<std::string>& keys)
{
    for (const std::string& key : keys) {
        if (!resp.isObject() || !resp.isMember(key)) {
            ORVIK_THROW(orvik::exception::Exception, "Invalid response, missing key[%s]", key.c_str());
        }
    }
}

void SocketClient::waitSocket(const Path& sockPath)
{
    SocketClient probe(sockPath, "");
    for (int attempt = 0; attempt < WaitSocketTries; ++attempt) {
        try {
            probe.connect(ConvertEndian::None);
            return;
        } catch (const orvik::exception::FileNotExist&) {
        } catch (const orvik::exception::Disconnect&) {
        }
        orvik::msleep(WaitSocketPauseMs);
    }
    ORVIK_THROW(orvik::exception::Exception, "failed to connect socket[%s]", sockPath.c_str());
}

void SocketClientBinary::push(const std::string& data) const
{
    _io().push(data);
}

std::string SocketClientBinary::pull(int readTimeout) const
{
    return _io().pull(readTimeout);
}

std::string SocketClientBinary::request(const std::string& data, int readTimeout)
{
    push(data);
    return pull(readTimeout);
}

std::string SocketClientBinary::request(const std::string& data, unsigned int readTimeout,
                                        const RegularCheck& regularCheck)
{
    push(data);
    return waitForResponse(readTimeout, regularCheck);
}

std::string SocketClientBinary::waitForResponse(unsigned int readTimeout, const RegularCheck& regularCheck)
{
    return waitForAnswer(*this, readTimeout, regularCheck);
}

} // namespace orvik
