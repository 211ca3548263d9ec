// The framed Unix-socket channel between the agent service and its local clients.
#pragma once

#include <kst-utils/abort-flag.h>
#include <kst-utils/platform/linux/socket-util.h>

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace KSTUtils::DomainIpc {

// A frame is the payload followed by this text; there is no length field and no escaping.
inline constexpr char kFrameTerminator[] = "^^2552*1814^^";
inline constexpr std::size_t kFrameTerminatorSize = sizeof(kFrameTerminator) - 1;
// Longest payload either side sends or accepts.
inline constexpr std::size_t kMaxFramePayload = 64 * 1024 * 1024;
// The path field of a Unix socket address holds this many bytes and a NUL.
inline constexpr std::size_t kMaxSocketPath = 107;

// Connecting side of the framed Unix-domain channel. Failures are 0 / -1 results with a syslog line.
class IpcClient {
public:
    IpcClient() = default;
    virtual ~IpcClient();
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    // One attempt; `timeout` (milliseconds) is not applied. Refuses a listener that runs as neither root nor our
    // own user, and a path longer than kMaxSocketPath.
    int connect(const std::string& path, int timeout);
    void close();
    bool isReady();
    int send(const std::string& request, abort_t* abort);
    int recv(std::string& response, abort_t* abort);

    // Whether `fd` becomes readable within `timeout` seconds; false when the wait is interrupted, true on any
    // other wait error so that the read that follows reports it.
    static bool isReady(int fd, int timeout);
    // Writes one frame; refuses a payload that holds the terminator or exceeds kMaxFramePayload.
    static int send(int fd, const std::string& request);
    // As send. With `stopped`, no write blocks: it is asked before each wait of at most one second for room, and true
    // ends the send, the frame unfinished.
    static int sendFrame(int fd, const std::string& request, const std::function<bool()>& stopped);
    static int recv(int fd, std::string& response);
    // Reads one frame. With `abort`, the flag is read before each wait of at most one second for data.
    static int recv(int fd, std::string& response, abort_t* abort);
    // Reads one frame of at most `maxPayload` bytes. With `stopped`, it is asked before each wait of at most one
    // second for data, and true ends the read.
    static int recvFrame(int fd, std::string& response, const std::function<bool()>& stopped, size_t maxPayload);

private:
    int _fd = -1;
};

// Listening side, for one client at a time.
class IpcServer {
public:
    // Any peer that runs as root or as our own user.
    static constexpr pid_t kAnyPeer = -1;

    IpcServer() = default;
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Puts a socket file of mode 0600 at `path` and listens on it: a socket of our own user left there goes, anything
    // else is moved aside (detail::bindAtFixedName).
    int open(const std::string& path);
    // Waits up to 3 seconds for one connection and accepts it when its peer runs as root or as our own user and,
    // when `peerPid` is given, is exactly that process; any other peer is closed.
    bool isReady(pid_t peerPid = kAnyPeer);
    // Releases the connection and the listening socket and removes the socket file.
    void close();
    // `abort` is not consulted: the caller bounds a whole exchange itself.
    int send(const std::string& request, bool* abort);
    int recv(std::string& response, bool* abort);
    int accept();

private:
    int _fd = -1;
    int _accept_fd = -1;
    detail::BoundName _bound;
    timeval _timeout{3, 0};
};

} // namespace KSTUtils::DomainIpc
