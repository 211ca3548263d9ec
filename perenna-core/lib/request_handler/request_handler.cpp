#include "orvik/socket/request_handler.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/logger.h"
#include "orvik/threads/worker_pool.h"
#include "request_handler/accepted_connection.h"

namespace orvik {

namespace {

constexpr int ConnectionReadPollSeconds = 1;

template <typename Func> void requireEntry(const SocketCtx& sctx, uint32_t threadCnt, const Func& func)
{
    if (threadCnt == 0 || !sctx.isValid() || !func) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "socket[%s], port[%d], threadCnt[%u]", sctx.toString().c_str(),
                    sctx.port, threadCnt);
    }
}

timeval seconds(uint32_t count)
{
    return timeval{static_cast<time_t>(count), 0};
}

// Whether the connection has something to read (data or its end) within `timeoutSeconds`.
bool waitReadable(int fd, int timeoutSeconds)
{
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeoutSeconds * 1000);
    if (ready < 0 && errno != EINTR) {
        ORVIK_THROW_ERRNO("socket client failed to select socket [%d]", fd);
    }
    return ready > 0;
}

} // namespace

RequestHandler::ServeInfo::ServeInfo(const SocketCtx& _sctx, uint32_t _threadCnt, uint32_t _queueSize,
                                     const std::string& _magic, HandleFunc _func, ConvertEndian _convertEndian)
    : sctx(_sctx), threadCnt(_threadCnt), queueSize(_queueSize), magic(_magic), func(std::move(_func)),
      convertEndian(_convertEndian)
{
    requireEntry(sctx, threadCnt, func);
}

RequestHandler::ServeInfo::ServeInfo(const SocketCtx& _sctx, uint32_t _threadCnt, uint32_t _queueSize,
                                     const std::string& _magic, HandleBinaryFunc _func, ConvertEndian _convertEndian)
    : sctx(_sctx), threadCnt(_threadCnt), queueSize(_queueSize), magic(_magic), binaryFunc(std::move(_func)),
      convertEndian(_convertEndian)
{
    requireEntry(sctx, threadCnt, binaryFunc);
}

RequestHandler::RequestHandler(const std::string& name, uint32_t timeout, TimeoutFunc func)
    : _name(name), _timeout(timeout), _timeoutFunc(std::move(func))
{
    _aliveTime = _loop.nowSeconds();
    // Reserved: a delayed stop check raises it so that the loop runs a pass.
    _loop.setSignal(SIGUSR1, [](int) {});
}

RequestHandler::~RequestHandler() = default;

void RequestHandler::setSignal(int signum, SignalFunc handler)
{
    if (!handler) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "empty signal handler");
    }
    if (signum == SIGUSR1) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "SIGUSR1 is reserved");
    }
    _loop.setSignal(signum, [this, handler = std::move(handler)](int number) {
        try {
            if (handler(number)) {
                _terminate();
            }
        } catch (const orvik::exception::Exception&) {
            orvik::exception::handleException(orvik::exception::HandleType::Ignore, "signal handler");
            _terminate();
        } catch (...) {
            ORVIK_LOG_ERROR("unknown exception in signal handler");
            _terminate();
        }
    });
}

void RequestHandler::setInterval(uint32_t time, IntervalFunc func)
{
    if (!func) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid null function");
    }
    _loop.setTimeout(seconds(time), [this, time, func = std::move(func)] { _setInterval(time, func); });
}

void RequestHandler::_setInterval(uint32_t time, const IntervalFunc& func)
{
    try {
        if (func(time)) {
            _loop.setTimeout(seconds(time), [this, time, func] { _setInterval(time, func); });
        }
    } catch (const orvik::exception::Exception&) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "interval");
    } catch (...) {
        ORVIK_LOG_ERROR("Got unknown exception");
    }
}

void RequestHandler::setTerminate(uint32_t time, TerminateFunc func)
{
    if (!func) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid null function");
    }
    _loop.setTimeout(seconds(time), [this, time, func = std::move(func)] {
        try {
            if (func(time)) {
                _terminate();
            }
        } catch (const orvik::exception::Exception&) {
            orvik::exception::handleException(orvik::exception::HandleType::Ignore, "terminate check");
            _terminate();
        } catch (...) {
            ORVIK_LOG_ERROR("unknown exception in signal handler");
            _terminate();
        }
    });
    ::kill(::getpid(), SIGUSR1);
}

uint32_t RequestHandler::_getLifetime()
{
    const int64_t now = _loop.nowSeconds();
    const int64_t idle = now - _aliveTime.load();
    if (idle < 0) {
        ORVIK_LOG_ERROR("monotonic time skew, idle[%lld], cur[%lld]", static_cast<long long>(idle),
                        static_cast<long long>(now));
        return _timeout;
    }
    return idle >= _timeout ? 0 : static_cast<uint32_t>(_timeout - idle);
}

void RequestHandler::_setTimeout()
{
    uint32_t remaining = _getLifetime();
    if (remaining == 0) {
        if (!_timeoutFunc) {
            _terminate();
            return;
        }
        uint32_t extension = 0;
        try {
            extension = _timeoutFunc(_timeout);
        } catch (const orvik::exception::Exception&) {
            orvik::exception::handleException(orvik::exception::HandleType::Ignore, "timeout callback");
        } catch (...) {
            ORVIK_LOG_ERROR("unknown exception in timeout callback");
        }
        if (extension == 0) {
            _terminate();
            return;
        }
        remaining = std::min(extension, _timeout);
        _aliveTime = _loop.nowSeconds() + remaining - _timeout;
    }
    _loop.setTimeout(seconds(remaining), [this] { _setTimeout(); });
}

void RequestHandler::_renew()
{
    _aliveTime = _loop.nowSeconds();
}

void RequestHandler::_terminate()
{
    if (_blTerminated.exchange(true)) {
        return;
    }
    _loop.loopexit();
}

void RequestHandler::_prepareServe(const ReadyFunc& readyFunc)
{
    if (_timeout != 0) {
        _setTimeout();
    }
    if (readyFunc) {
        _loop.setTimeout(seconds(0), readyFunc);
    }
}

std::string RequestHandler::_handle(std::string& payload, const ServeInfo& si)
{
    try {
        if (si.func) {
            auto [response, keepAlive] = si.func(orvik::fmt::to_json(payload));
            if (keepAlive) {
                _renew();
            }
            return orvik::fmt::to_string(response);
        }
        if (si.binaryFunc) {
            auto [response, keepAlive] = si.binaryFunc(payload);
            if (keepAlive) {
                _renew();
            }
            return response;
        }
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid serve handle func");
    } catch (...) {
        return _reportCurrentException(si.sctx);
    }
}

std::string RequestHandler::_reportCurrentException(const std::optional<SocketCtx>& socketCtx)
{
    try {
        throw;
    } catch (const orvik::exception::Exception& e) {
        return _reportException(e, socketCtx);
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("got std exception: %s", e.what());
        return _reportStdException(e, socketCtx);
    } catch (...) {
        ORVIK_LOG_ERROR("get unknown exception");
        return _reportUnknownException(socketCtx);
    }
}

namespace {

template <typename Build> std::string errorReply(const Build& build)
{
    try {
        Json::Value reply;
        reply["error"] = build();
        return orvik::fmt::to_string(reply);
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "RequestHandler");
        return {};
    }
}

} // namespace

std::string RequestHandler::_reportException(const orvik::exception::Exception& e, const std::optional<SocketCtx>&)
{
    return errorReply([&] { return e.toJson(); });
}

std::string RequestHandler::_reportStdException(const std::exception& e, const std::optional<SocketCtx>&)
{
    return errorReply([&] {
        Json::Value record;
        record["name"] = "StdException";
        record["error_msg"] = e.what();
        return record;
    });
}

std::string RequestHandler::_reportUnknownException(const std::optional<SocketCtx>&)
{
    return errorReply([] {
        Json::Value record;
        record["name"] = "UnknownException";
        return record;
    });
}

void RequestHandler::serve(std::vector<ServeInfo>&& serveList, ReadyFunc readyFunc)
{
    if (serveList.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Empty serve list");
    }
    _prepareServe(readyFunc);
    if (serveList.size() == 1 && serveList.front().threadCnt == 1) {
        const ServeInfo& entry = serveList.front();
        _loop.setSocketResponser(
            entry.sctx, entry.magic, entry.sctx.path.empty(),
            [this, &entry](std::string& payload) { return _handle(payload, entry); }, entry.convertEndian);
        _loop.dispatch();
        return;
    }
    std::vector<PoolEntry> entries;
    for (const ServeInfo& entry : serveList) {
        entries.push_back({entry.sctx, entry.threadCnt, entry.queueSize, [this, &entry](int fd) {
                               _serveConnection(fd, entry.sctx, entry.magic, entry.convertEndian,
                                                [&](std::string& payload) { return _handle(payload, entry); });
                           }});
    }
    _servePools(entries);
}

void RequestHandler::serve(int fd, const ServeInfo& serveInfo, ReadyFunc readyFunc)
{
    _prepareServe(readyFunc);
    if (serveInfo.threadCnt != 1) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Only support single thread mode");
    }
    _loop.setConnectResponser(
        fd, serveInfo.magic, true, [this, &serveInfo](std::string& payload) { return _handle(payload, serveInfo); },
        [this](short, void*) { _terminate(); });
    _loop.dispatch();
}

void RequestHandler::_servePools(const std::vector<PoolEntry>& entries)
{
    using Pool = WorkerPool<AcceptedConnection>;
    // Connections of each listener queued or served; they outlive the pools that close them.
    std::vector<std::unique_ptr<std::atomic<size_t>>> open;
    std::vector<std::unique_ptr<Pool>> pools;
    try {
        for (const PoolEntry& entry : entries) {
            std::atomic<size_t>& count = *open.emplace_back(std::make_unique<std::atomic<size_t>>(0));
            pools.push_back(
                std::make_unique<Pool>(entry.threadCnt, entry.queueSize,
                                       [&entry](AcceptedConnection&& connection, int) { entry.job(connection.fd()); }));
            Pool& pool = *pools.back();
            _loop.setSocketListener(
                entry.sctx,
                [this, &pool, &count](int fd, short, void*) {
                    try {
                        pool.exec(AcceptedConnection(fd, &count));
                    } catch (const orvik::exception::QueueStuck&) {
                        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "connection queue");
                        _terminate();
                    }
                },
                [&count] { return count.load(); });
        }
    } catch (...) {
        for (auto& pool : pools) {
            pool->cancel();
        }
        throw;
    }
    try {
        _loop.dispatch();
    } catch (...) {
        // Stop the workers before the failure leaves; they test the flag between reads.
        _blTerminated = true;
        for (auto& pool : pools) {
            pool->cancel();
        }
        throw;
    }
    std::exception_ptr first;
    for (size_t i = 0; i < pools.size(); ++i) {
        try {
            pools[i]->join();
        } catch (const orvik::exception::Exception&) {
            if (!first) {
                ORVIK_LOG_ERROR("Throw exception from socket[%s]", entries[i].sctx.toString().c_str());
                first = std::current_exception();
            } else {
                ORVIK_LOG_ERROR("Got exception from socket[%s]", entries[i].sctx.toString().c_str());
                orvik::exception::handleException(orvik::exception::HandleType::Ignore, "RequestHandler");
            }
        } catch (...) {
            if (!first) {
                ORVIK_LOG_ERROR("Throw exception from socket[%s]", entries[i].sctx.toString().c_str());
                first = std::current_exception();
            } else {
                ORVIK_LOG_ERROR("Got unknown exception from socket[%s]", entries[i].sctx.toString().c_str());
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

void RequestHandler::_serveConnection(int fd, const SocketCtx& sctx, const std::string& magic,
                                      ConvertEndian convertEndian,
                                      const std::function<std::string(std::string&)>& answer)
{
    if (fd < 0) {
        ORVIK_THROW(orvik::exception::Exception, "Invalid workflow");
    }
    const SocketIO io(fd, magic, sctx.path.empty(), convertEndian);
    while (!_isTerminated()) {
        try {
            if (!waitReadable(fd, ConnectionReadPollSeconds)) {
                continue; // idle: test the stop flag again
            }
            // The time limit covers the whole frame: a peer that stops half way loses the connection.
            SocketResponseStatus status = io.pullWithStatus(ConnectionReadPollSeconds);
            if (_isTerminated() || status.isDisconnect) {
                return;
            }
            io.push(answer(status.payload));
        } catch (const orvik::exception::Timeout& e) {
            ORVIK_LOG_ERROR("close socket fd, %s", e.what());
            return;
        } catch (const orvik::exception::StopServeConnection& e) {
            ORVIK_LOG_INFO("close socket fd, because handle function no longer what to serve connection [%s]",
                           e.what());
            return;
        } catch (const orvik::exception::Disconnect&) {
            return;
        } catch (const orvik::exception::WrongHeadMagicError& e) {
            ORVIK_LOG_ERROR("close socket fd, %s", e.what());
            return;
        } catch (const orvik::exception::WrongTailCrcError& e) {
            ORVIK_LOG_ERROR("close socket fd, %s", e.what());
            return;
        } catch (const orvik::exception::InvalidArgument& e) {
            ORVIK_LOG_ERROR("close socket fd, %s", e.what()); // an oversized frame
            return;
        }
    }
}

} // namespace orvik
