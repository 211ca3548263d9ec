// A blocking client of a framed-message server.
#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvik/path.h"
#include "orvik/socket/socket_io.h"

namespace orvik {

// One blocking connection to a framed-message server, over a Unix-domain socket path (no CRC
// tail) or a TCP address and port (CRC tail). Not connected until connect(); one thread at a time.
class SocketClientBase {
public:
    SocketClientBase(const Path& socketPath, const std::string& magic);
    SocketClientBase(const std::string& ip, int port, const std::string& magic);
    virtual ~SocketClientBase();
    SocketClientBase(const SocketClientBase&) = delete;
    SocketClientBase& operator=(const SocketClientBase&) = delete;

    // Opens the connection; an open one is closed first. A socket path is never reached through a link at its last
    // component (orvik::os::connectNoFollow).
    virtual void connect(ConvertEndian convertEndian);
    void disconnect();
    bool isConnected() const;
    // Whether an answer is waiting within `readTimeout` seconds (>= 2^31: true at once).
    bool ready(unsigned int readTimeout) const;

    void send(const void* buf, size_t size) const;
    size_t recv(void* buf, size_t size, int readTimeout) const;
    const Path& getSocketPath() const { return _socketPath; }
    // Credentials of the listening peer (Unix-domain connections only).
    uid_t peerUid() const;

protected:
    const SocketIO& _io() const;
    void _connectSocketFile();
    void _connectInternetPort();
    void _setTcpNoDelay(bool enable);

    const Path _socketPath;
    const std::string _ip;
    const int _port;
    const std::string _magic;
    const bool _blCrcTail;
    int _sock = -1;
    std::unique_ptr<SocketIO> _sio;
};

// Called once a second while an answer is awaited, with the seconds waited so far; throws to
// give up.
using RegularCheck = std::function<void(int)>;

// JSON requests: an answer carrying "error" is re-raised as the typed error it describes.
class SocketClient : public SocketClientBase {
public:
    using SocketClientBase::SocketClientBase;

    void push(const Json::Value& data) const;
    Json::Value pull(int readTimeout) const;
    Json::Value request(const Json::Value& data, int readTimeout);
    Json::Value request(const Json::Value& data, unsigned int readTimeout, const RegularCheck& regularCheck);
    Json::Value requestAndValidateResponse(const Json::Value& data, const std::vector<std::string>& validateKeys,
                                           int readTimeout);
    Json::Value requestAndValidateResponse(const Json::Value& data, const std::vector<std::string>& validateKeys,
                                           int readTimeout, const RegularCheck& regularCheck);
    Json::Value waitForResponse(unsigned int readTimeout, const RegularCheck& regularCheck);

    static void checkJsonResponse(const Json::Value& resp, const std::vector<std::string>& keys);
    // Waits (about 10 s at most) until a server accepts connections on the path.
    static void waitSocket(const Path& sockPath);
};

// Raw byte strings; answers are never interpreted.
class SocketClientBinary : public SocketClientBase {
public:
    using SocketClientBase::SocketClientBase;

    void push(const std::string& data) const;
    std::string pull(int readTimeout) const;
    std::string request(const std::string& data, int readTimeout);
    std::string request(const std::string& data, unsigned int readTimeout, const RegularCheck& regularCheck);
    std::string waitForResponse(unsigned int readTimeout, const RegularCheck& regularCheck);
};

} // namespace orvik
