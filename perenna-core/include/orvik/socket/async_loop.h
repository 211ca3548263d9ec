// A single-threaded event loop over sockets, timers and signals.
#pragma once

#include <sys/time.h>

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "orvik/path.h"
#include "orvik/socket/socket_io.h"

namespace orvik {

// A listening socket: a Unix-domain path, or a TCP port bound to `address` (loopback unless the
// caller names another IPv4 address).
struct SocketCtx {
    explicit SocketCtx(const Path& path);
    explicit SocketCtx(int port, std::string address = "127.0.0.1");

    bool isValid() const;
    std::string toString() const;

    Path path;
    int port = -1;
    std::string address;
};

// Root of the loop's event contexts.
class BaseEventCtx {
public:
    virtual ~BaseEventCtx() = default;
    // The served descriptor of a connection responder, -1 for anything else.
    virtual int getFd() const { return -1; }
    virtual void sendResponse(const Json::Value& response);
};

// Single-threaded event loop over one libevent base: listeners, framed responders, timers,
// periodic calls and signals, all called back on the thread that runs dispatch(). Unix-domain
// listeners are made 0600 and serve only peers running as root or as this process's user.
// While the core sleep hook is installed, one-shot timers run on a virtual timeline: each wait is
// handed to the hook and the loop's clock (nowSeconds) moves on by it.
class AsyncLoop {
public:
    using ConnectHandler = std::function<void(int fd, short events, void* ctx)>;
    using TimeoutHandler = std::function<void()>;
    using PollingHandler = std::function<void()>;
    using SignalHandler = std::function<void(int signum)>;
    using RequestHandler = std::function<std::string(std::string& request)>;
    using ForkRequestHandler = std::function<std::string(int fd, std::string& request)>;
    using ConnectErrorHandler = std::function<void(short events, void* ctx)>;
    // How many of the descriptors a listener handed on are still open.
    using OpenCount = std::function<size_t()>;

    struct Impl;

    AsyncLoop();
    ~AsyncLoop();
    AsyncLoop(const AsyncLoop&) = delete;
    AsyncLoop& operator=(const AsyncLoop&) = delete;

    // `handler` owns each accepted (blocking) descriptor. Given `openCount`, the listener stops
    // accepting while that many are open as its connection cap allows.
    void setSocketListener(const SocketCtx& sctx, ConnectHandler handler, OpenCount openCount = nullptr);
    void setTimeout(const timeval& timeout, TimeoutHandler handler);
    // 0 calls the handler on every pass of the loop.
    void setPolling(int interval_sec, PollingHandler handler);
    void setSignal(int signum, SignalHandler handler);

    // Framed request/response serving of every connection accepted on the socket.
    void setSocketResponser(const SocketCtx& sctx, const std::string& magic, bool blCrcTail, RequestHandler handler,
                            ConvertEndian convertEndian);
    void setSocketResponser(const SocketCtx& sctx, const std::string& magic, bool blCrcTail, ForkRequestHandler handler,
                            ConvertEndian convertEndian);
    // Serves a connected descriptor that the loop takes over; `errHandler` runs when it ends.
    void setConnectResponser(int fd, const std::string& magic, bool blCrcTail, RequestHandler handler,
                             ConnectErrorHandler errHandler);
    // Pushes [host-order length][compact JSON] on the connection responder serving `fd`.
    void sendResponse(int fd, const Json::Value& response);

    // Runs until loopexit() or until nothing is registered. An exception that a callback let
    // out ends the run and comes out here.
    void dispatch();
    void waitResponse() { dispatch(); }
    // Ends the run after the pass in progress; callable from any thread.
    void loopexit();

    // Whole seconds of the loop's clock: the monotonic clock plus the virtual waits.
    int64_t nowSeconds() const;

private:
    // Serialises the stop requests of other threads (loopexit).
    std::mutex _lock;
    std::unique_ptr<Impl> _impl;
};

} // namespace orvik
