#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "orvik/socket/async_loop.h"

namespace orvik {

// Lets a repeated log line through at most once a second; says how many it held back meanwhile.
class LogGate {
public:
    // Whether to log now; `held` gets the number of lines held back since the last one.
    bool open(size_t& held);

private:
    std::chrono::steady_clock::time_point _last{};
    size_t _held = 0;
};

// Open connections one listener serves at most; more wait in the kernel's backlog.
inline constexpr size_t MaxListenerConnections = 256;
// How long a listener stops accepting when descriptors or memory ran out, or at its cap.
inline constexpr timeval AcceptBackoff{0, 100000};

// A listening socket and its read event; removes its socket file on destruction unless another
// server has replaced the file since.
class SocketListenerCtx : public BaseEventCtx {
public:
    explicit SocketListenerCtx(AsyncLoop::Impl& loop) : loop(loop) {}
    ~SocketListenerCtx() override;

    void create_socket(const SocketCtx& sctx);
    static void cb_accept(evutil_socket_t sock, short events, void* arg);

    // One accepted connection, or -1: a failed accept, a refused peer, or a pause. Out of
    // descriptors or memory, or at MaxListenerConnections, the listener stops for AcceptBackoff
    // instead of being called again at once. Failures are logged at most once a second.
    int acceptConnection();
    // Connections of this listener still open, those it handed on as far as their owner counts them.
    virtual size_t openConnections() const { return handedOnOpen ? handedOnOpen() : 0; }

    AsyncLoop::Impl& loop;
    AsyncLoop::ConnectHandler handler;
    AsyncLoop::OpenCount handedOnOpen;
    int sock = -1;
    Path path;
    int port = -1;
    event* ev = nullptr;
    struct stat boundStat_ {};

private:
    void _createDomainSocket(const Path& socketPath);
    void _createInternetSocket(const SocketCtx& sctx);
    void _pauseAccepting();
    static void cb_resume(evutil_socket_t, short, void* arg);

    event* _resumeTimer = nullptr;
    LogGate _logGate;
};

class SocketResponserCtx : public SocketListenerCtx {
public:
    using SocketListenerCtx::SocketListenerCtx;
    ~SocketResponserCtx() override;

    int getFd() const override { return fd; }
    void sendResponse(const Json::Value& responseJson) override;
    size_t openConnections() const override { return connections.size(); }

    // One complete frame out of the input buffer: (false, "") while incomplete.
    static std::pair<bool, std::string> read_buffer(evbuffer* input, const SocketResponserCtx& ctx);
    static void cb_accept(evutil_socket_t listener, short event, void* arg);
    static void cb_read(bufferevent* bev, void* arg);
    static void cb_error(bufferevent* bev, short error, void* arg);

    bufferevent* openConnection(int connFd);

    std::string magic;
    bool blCrcTail = false;
    ConvertEndian convertEndian = ConvertEndian::None;
    AsyncLoop::RequestHandler requestHandler;
    AsyncLoop::ForkRequestHandler forkHandler;
    AsyncLoop::ConnectErrorHandler errHandler;
    int fd = -1;
    bufferevent* bev = nullptr;
    // Open connections, freed with the context.
    std::set<bufferevent*> connections;

private:
    // Frees the connection; a connection responder's own connection also reports its end.
    void _closeConnection(bufferevent* connection, short events);
};

class TimeoutCtx;

struct AsyncLoop::Impl {
    event_base* base = nullptr;
    std::list<std::unique_ptr<BaseEventCtx>> event_ctx_pool;
    // Pending one-shot timers; each removes itself once it has fired.
    std::list<std::unique_ptr<TimeoutCtx>> timers;
    // The virtual timeline used while the sleep hook is installed.
    std::multimap<int64_t, TimeoutCtx*> virtualTimers;
    int64_t virtualMicros = 0;
    int64_t startMicros = 0;
    event* virtualAdvance = nullptr;
    // The first exception a callback let out; dispatch() rethrows it.
    std::exception_ptr escaped;

    // Runs a callback body; an exception stops the loop instead of unwinding through libevent.
    template <typename Body> void guard(Body&& body) noexcept
    {
        try {
            body();
        } catch (...) {
            if (!escaped) {
                escaped = std::current_exception();
            }
            event_base_loopbreak(base);
        }
    }
};

// A timer, polling or signal registration: its callback and its libevent event.
class LoopEventCtx : public BaseEventCtx {
public:
    explicit LoopEventCtx(AsyncLoop::Impl& loop) : loop(loop) {}
    ~LoopEventCtx() override;

    AsyncLoop::Impl& loop;
    event* ev = nullptr;
};

class TimeoutCtx : public LoopEventCtx {
public:
    using LoopEventCtx::LoopEventCtx;
    AsyncLoop::TimeoutHandler handler;
    std::list<std::unique_ptr<TimeoutCtx>>::iterator self;

    // Releases the timer and runs its handler once.
    void fire();
};

class PollingCtx : public LoopEventCtx {
public:
    using LoopEventCtx::LoopEventCtx;
    AsyncLoop::PollingHandler handler;
    timeval interval{0, 0};
};

class SignalCtx : public LoopEventCtx {
public:
    using LoopEventCtx::LoopEventCtx;
    AsyncLoop::SignalHandler handler;
};

// Accepts one connection on a listening socket: -1 with errno when accept failed, or -1 with
// `refused` set when a Unix-domain peer runs as neither root nor this process's user (logged
// when `gate` lets it).
int acceptPeer(int listenSock, bool isUnixDomain, LogGate& gate, bool& refused);

} // namespace orvik
