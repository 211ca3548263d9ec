// Unix-socket building blocks of the framed channel: waits, addresses, peer checks.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>

namespace KSTUtils::DomainIpc::detail {

// 1 when `fd` is readable within `timeoutMs`, 0 on time-out, -1 with errno on failure. poll, not select: the
// long-running service holds descriptors above FD_SETSIZE.
int waitReadable(int fd, int timeoutMs);
// The same for room to write.
int waitWritable(int fd, int timeoutMs);

// The address of `path`; nothing when it does not fit the path field.
std::optional<sockaddr_un> unixAddress(const std::string& path);

// Credentials of the process at the other end of a connected Unix socket.
std::optional<ucred> peerCredentials(int fd);

// Root, or the user this process runs as.
bool isTrustedUser(uid_t uid);

// A close-on-exec stream socket connected to `path`, never through a link there (orvik::os::connectNoFollow); -1
// after a syslog warning when the path does not fit, no socket can be made or the connect fails.
int connectUnixStream(const std::string& path);
// As connectUnixStream, and refuses (closed, -1, syslog warning) a listener that runs as neither root nor, unless
// `rootOnly`, the user of this process: anybody may bind a socket at a stale path.
int connectTrustedListener(const std::string& path, bool rootOnly);
// A client's connection: on success of connectTrustedListener, what `fd` held is closed and `fd` is the new one;
// 0, or -1 with `fd` as it was.
int reconnectTrusted(int& fd, const std::string& path, bool rootOnly);
// Shuts down and closes a connected socket; `fd` becomes -1. Nothing when -1.
void closeConnected(int& fd);

// The socket file a server put at its name: removed at the close only while it still is that file.
struct BoundName {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Binds `fd` at `path`, a name in a folder such as /tmp that another local user may hold: bound under a fresh random
// name beside it, its file checked (a socket of this user) and given exactly `mode` through a descriptor of its own,
// then put at `path` in one rename nothing can come between (orvik::os::claimFixedName). A socket of this user left
// there by an earlier run is removed, anything else moved aside with a syslog warning. 0 with `bound` set, or -1 with
// errno after a syslog error.
int bindAtFixedName(int fd, const std::string& path, mode_t mode, BoundName& bound);

// Shuts down and closes a bound socket and removes its file while `bound` still names it; `fd` becomes -1. Nothing
// when -1.
void closeListening(int& fd, const BoundName& bound);

} // namespace KSTUtils::DomainIpc::detail
