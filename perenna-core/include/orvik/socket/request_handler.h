// A server of framed requests on sockets, run by a caller's request function.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/socket/async_loop.h"

namespace orvik {

// Serves framed requests on sockets with a caller's request function, on the thread that calls
// serve(): on the event loop itself (one socket, one thread) or with one worker pool per socket.
// Failures of request functions are answered as {"error": record}; the connection stays open.
// An idle server stops when its lifetime (seconds, 0 = none) runs out, unless the timeout
// function extends it; requests whose function sets the keep-alive flag renew it.
// serve runs on one thread; request functions run on the loop or on the socket's pool, and the
// lifetime may be extended from any of them.
class RequestHandler {
public:
    using HandleFunc = std::function<std::pair<Json::Value, bool>(const Json::Value&)>;
    using HandleBinaryFunc = std::function<std::pair<std::string, bool>(const std::string&)>;
    using SignalFunc = std::function<bool(int)>;
    using IntervalFunc = std::function<bool(uint32_t)>;
    using TerminateFunc = std::function<bool(uint32_t)>;
    using TimeoutFunc = std::function<uint32_t(uint32_t)>;
    using ReadyFunc = std::function<void()>;

    struct ServeInfo {
        ServeInfo(const SocketCtx& _sctx, uint32_t _threadCnt, uint32_t _queueSize, const std::string& _magic,
                  HandleFunc _func, ConvertEndian _convertEndian = ConvertEndian::None);
        ServeInfo(const SocketCtx& _sctx, uint32_t _threadCnt, uint32_t _queueSize, const std::string& _magic,
                  HandleBinaryFunc _func, ConvertEndian _convertEndian = ConvertEndian::None);

        const SocketCtx sctx;
        const uint32_t threadCnt;
        const uint32_t queueSize;
        const std::string magic;
        const HandleFunc func;
        const HandleBinaryFunc binaryFunc;
        const ConvertEndian convertEndian;
    };

    RequestHandler(const std::string& name, uint32_t timeout, TimeoutFunc func = nullptr);
    virtual ~RequestHandler();
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // Stops the server when `handler` returns true. SIGUSR1 is reserved.
    void setSignal(int signum, SignalFunc handler);
    // Every `time` seconds while `func` returns true.
    void setInterval(uint32_t time, IntervalFunc func);
    // After `time` seconds, stops the server when `func` returns true.
    void setTerminate(uint32_t time, TerminateFunc func);

    virtual void serve(std::vector<ServeInfo>&& serveList, ReadyFunc readyFunc = nullptr);
    // Serves one connected descriptor (single-thread only); the server stops when it ends.
    void serve(int fd, const ServeInfo& serveInfo, ReadyFunc readyFunc = nullptr);

    const std::string& getName() const { return _name; }

protected:
    virtual std::string _reportException(const orvik::exception::Exception& e,
                                         const std::optional<SocketCtx>& socketCtx);
    virtual std::string _reportStdException(const std::exception& e, const std::optional<SocketCtx>& socketCtx);
    virtual std::string _reportUnknownException(const std::optional<SocketCtx>& socketCtx);
    // The reply of the exception being handled, through the three above; only inside a catch block.
    std::string _reportCurrentException(const std::optional<SocketCtx>& socketCtx);

    // Reads frames from an accepted connection until it ends or the server stops, answering each
    // with `answer`.
    void _serveConnection(int fd, const SocketCtx& sctx, const std::string& magic, ConvertEndian convertEndian,
                          const std::function<std::string(std::string&)>& answer);
    struct PoolEntry {
        SocketCtx sctx;
        uint32_t threadCnt;
        uint32_t queueSize;
        std::function<void(int)> job; // serves one accepted descriptor, which its owner closes
    };
    // Runs the loop with one worker pool per entry fed with its accepted connections, until the
    // server stops; then joins the pools.
    void _servePools(const std::vector<PoolEntry>& entries);
    // Arms the lifetime watchdog and the ready function.
    void _prepareServe(const ReadyFunc& readyFunc);
    void _renew();
    void _terminate();
    bool _isTerminated() const { return _blTerminated.load(); }

    AsyncLoop _loop;

private:
    std::string _handle(std::string& payload, const ServeInfo& si);
    void _setTimeout();
    uint32_t _getLifetime();
    void _setInterval(uint32_t time, const IntervalFunc& func);

    std::atomic<bool> _blTerminated{false};
    const std::string _name;
    const uint32_t _timeout;
    TimeoutFunc _timeoutFunc;
    std::atomic<int64_t> _aliveTime;
};

} // namespace orvik
