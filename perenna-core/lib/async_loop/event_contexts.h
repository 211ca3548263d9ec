#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "orvik/socket/async_loop.h"

namespace orvik {

// A listening socket and its read event; removes its socket file on destruction unless another
// server has replaced the file since.
class SocketListenerCtx : public BaseEventCtx {
public:
    explicit SocketListenerCtx(AsyncLoop::Impl& loop) : loop(loop) {}
    ~SocketListenerCtx() override;

    void create_socket(const SocketCtx& sctx);
    static void cb_accept(evutil_socket_t sock, short events, void* arg);

    AsyncLoop::Impl& loop;
    AsyncLoop::ConnectHandler handler;
    int sock = -1;
    Path path;
    int port = -1;
    event* ev = nullptr;
    struct stat boundStat_ {};

private:
    void _createDomainSocket(const Path& socketPath);
    void _createInternetSocket(const SocketCtx& sctx);
};

class SocketResponserCtx : public SocketListenerCtx {
public:
    using SocketListenerCtx::SocketListenerCtx;
    ~SocketResponserCtx() override;

    int getFd() const override { return fd; }
    void sendResponse(const Json::Value& responseJson) override;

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

// Accepts one connection on a listening socket: -1 when accept failed (logged) or when a
// Unix-domain peer runs as neither root nor this process's user (refused, logged).
int acceptPeer(int listenSock, bool isUnixDomain);

} // namespace orvik
