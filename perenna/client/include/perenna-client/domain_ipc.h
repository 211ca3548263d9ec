// The local command channel: one framed text request and one framed answer per connection over a Unix stream
// socket. Diagnostics go to syslog.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <kst-utils/platform/linux/socket-util.h>

namespace DomainIpc {

// The agent service's command socket, where the local tools send their requests.
inline constexpr char kCommandSocketPath[] = "/tmp/zelmora-palisor-backupd.sock";
// The longest message either side accepts.
inline constexpr size_t kMaxMessage = 1024 * 1024;
// The path field of a Unix socket address holds this many characters and a NUL.
inline constexpr size_t kMaxSocketPath = 107;
// The longest a request's read, and its answer's send, lasts on an accepted connection.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);

// Adds FD_CLOEXEC; -1 when the flags cannot be read, else the result of writing them.
int SetFdCloexecFlag(int fd);
// `path` lies below `folder`: it starts with it, followed by "/" and at least one more character.
bool isPathUnderFolder(const std::string& path, const std::string& folder);

class IpcServer {
public:
    explicit IpcServer(std::chrono::milliseconds requestTimeout = kRequestTimeout);
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Puts a socket file of `mode` (set before the bind, no umask change) at `path` in one step nothing can come
    // between, and listens; a socket file of this user left there goes, anything else is moved aside to a random name
    // (KSTUtils::DomainIpc::detail::bindAtFixedName). 0 or -1.
    int open(const std::string& path, mode_t mode = 0600);
    // A connection is waiting (up to 3 seconds); false on time-out, error, signal or when closed.
    bool isReady();
    // The accepted descriptor, whose reads wait at most the request time-out; -1 when closed or on failure.
    int accept();
    // One request on an accepted descriptor, as IpcClient::recv reads it, whose whole read lasts at most the request
    // time-out; with `stop`, a request not read whole once it is set is dropped too (the flag is read before each
    // wait of at most one second). 0, or -1 with the connection shut down.
    int receive(int fd, std::string& text, const std::atomic<bool>* stop) const;
    // The answer to a request on an accepted descriptor, as IpcClient::send writes it, whose whole send lasts at most
    // the request time-out, and with `stop`, an answer not sent whole once it is set is dropped too: a client that
    // reads nothing holds the accept loop no longer. 0, or -1 with the connection shut down.
    int respond(int fd, const std::string& text, const std::atomic<bool>* stop) const;
    // The peer of a connected descriptor runs as root. `name` is not consulted.
    static bool isClientTrusted(int fd, const std::string& name);
    // The credentials of a connected descriptor's peer; nullopt when they cannot be read.
    static std::optional<ucred> peerOf(int fd);
    // Closes the socket and removes its file.
    void close();

private:
    int _fd = -1;
    KSTUtils::DomainIpc::detail::BoundName _bound;
    std::chrono::milliseconds _readyWait{3000};
    std::chrono::milliseconds _requestTimeout;
};

class IpcClient {
public:
    IpcClient() = default;
    virtual ~IpcClient();
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    // Connects and checks that the listener runs as root before anything is sent; 0 or -1.
    int connect(const std::string& path);
    void close();
    int send(const std::string& text);
    int recv(std::string& text);
    // As recv, and a message that has not fully arrived within `limit` fails (-1) as a broken one does.
    int recv(std::string& text, std::chrono::milliseconds limit);
    // As recv with `cancel`, and a message that has not fully arrived within `limit` fails as well.
    static int recv(int fd, std::string& text, std::chrono::milliseconds limit, const std::atomic<bool>* cancel);

    // One message: the text and the end marker; a text holding the marker is refused. 0 or -1.
    static int send(int fd, const std::string& text);
    // As send, and a message that has not all gone within `limit`, or once `cancel` is set (read before each wait of
    // at most one second for room), fails; a failure shuts the connection down.
    static int send(int fd, const std::string& text, std::chrono::milliseconds limit, const std::atomic<bool>* cancel);
    static int recv(int fd, std::string& text);
    // One message of at most kMaxMessage bytes, what follows its marker dropped. With `cancel`, the flag is read
    // before each wait of at most one second. A failure shuts the connection down; the descriptor stays open.
    static int recv(int fd, std::string& text, const std::atomic<bool>* cancel);
    // Data (or an error) is waiting within one second.
    static bool isReady(int fd);

private:
    int _fd = -1;
};

} // namespace DomainIpc

// Replaces each "{name}" of `text` by `lookup(name)`; an unmatched "{" and what follows stay as they are.
// An empty `lookup` throws std::bad_function_call.
std::string replacePlaceholders(const std::string& text, const std::function<std::string(const std::string&)>& lookup);
