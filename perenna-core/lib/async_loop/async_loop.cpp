#include "orvik/socket/async_loop.h"

#include <event2/thread.h>
#include <time.h>

#include "async_loop/event_contexts.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/utility"

namespace orvik {

namespace {

void log_error_cb(int severity, const char* msg)
{
    if (severity > EVENT_LOG_WARN) {
        ORVIK_LOG_ERROR("libevent: %s", msg);
    }
}

void enableEventThreads()
{
    // Lets loopexit() come from any thread; done once, before the first base exists.
    static const bool enabled = (evthread_use_pthreads() == 0);
    (void)enabled;
}

int64_t monotonicMicros()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void addOrThrow(event* ev, const timeval* timeout, const char* what)
{
    if (ev == nullptr || event_add(ev, timeout) != 0) {
        ORVIK_THROW(orvik::exception::Exception, "%s", what);
    }
}

void runVirtualTimer(evutil_socket_t, short, void* arg);

void armVirtualAdvance(AsyncLoop::Impl& impl)
{
    if (!impl.virtualTimers.empty() && !evtimer_pending(impl.virtualAdvance, nullptr)) {
        const timeval now{0, 0};
        evtimer_add(impl.virtualAdvance, &now);
    }
}

// Fires the earliest virtual timer after handing its wait to the sleep hook; one per pass, so
// the I/O that arrived meanwhile is served in between.
void runVirtualTimer(evutil_socket_t, short, void* arg)
{
    auto& impl = *static_cast<AsyncLoop::Impl*>(arg);
    impl.guard([&] {
        const auto first = impl.virtualTimers.begin();
        const int64_t wait = first->first - impl.virtualMicros;
        TimeoutCtx* timer = first->second;
        impl.virtualTimers.erase(first);
        if (wait > 0) {
            orvik::msleep(static_cast<int>(wait / 1000));
            impl.virtualMicros += wait;
        }
        armVirtualAdvance(impl);
        timer->fire();
    });
}

void runTimer(evutil_socket_t, short, void* arg)
{
    auto* timer = static_cast<TimeoutCtx*>(arg);
    timer->loop.guard([&] { timer->fire(); });
}

void runPolling(evutil_socket_t, short, void* arg)
{
    auto* polling = static_cast<PollingCtx*>(arg);
    if (polling->interval.tv_sec == 0) {
        // libevent does not re-arm a persistent event whose time-out is zero.
        event_add(polling->ev, &polling->interval);
    }
    polling->loop.guard([&] { polling->handler(); });
}

void runSignal(evutil_socket_t number, short, void* arg)
{
    auto* signal = static_cast<SignalCtx*>(arg);
    signal->loop.guard([&] { signal->handler(static_cast<int>(number)); });
}

} // namespace

SocketCtx::SocketCtx(const Path& socketPath) : path(socketPath), port(-1)
{
    if (path.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "path[%s] not valid", path.c_str());
    }
}

SocketCtx::SocketCtx(int socketPort, std::string bindAddress) : port(socketPort), address(std::move(bindAddress))
{
    if (port < 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "port[%d] not valid", port);
    }
}

bool SocketCtx::isValid() const
{
    return !path.empty() || port > 0;
}

std::string SocketCtx::toString() const
{
    return "path: '" + path.str() + "', port: '" + std::to_string(port) + "'";
}

void BaseEventCtx::sendResponse(const Json::Value& /*response*/)
{
    ORVIK_THROW(orvik::exception::Exception, "not implement response handler yet");
}

LoopEventCtx::~LoopEventCtx()
{
    if (ev != nullptr) {
        event_free(ev);
    }
}

void TimeoutCtx::fire()
{
    const AsyncLoop::TimeoutHandler firedHandler = std::move(handler);
    loop.timers.erase(self); // destroys this context
    firedHandler();
}

AsyncLoop::AsyncLoop() : _impl(std::make_unique<Impl>())
{
    enableEventThreads();
    _impl->startMicros = monotonicMicros();
    _impl->base = event_base_new();
    if (_impl->base == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "event_base_new failed");
    }
    event_set_log_callback(log_error_cb);
    _impl->virtualAdvance = evtimer_new(_impl->base, runVirtualTimer, _impl.get());
}

AsyncLoop::~AsyncLoop()
{
    _impl->event_ctx_pool.clear();
    _impl->virtualTimers.clear();
    _impl->timers.clear();
    if (_impl->virtualAdvance != nullptr) {
        event_free(_impl->virtualAdvance);
    }
    event_base_free(_impl->base);
}

void AsyncLoop::setSocketListener(const SocketCtx& sctx, ConnectHandler handler, OpenCount openCount)
{
    if (!handler || !sctx.isValid()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "no handler or socket[%s]", sctx.toString().c_str());
    }
    auto ctx = std::make_unique<SocketListenerCtx>(*_impl);
    ctx->handler = std::move(handler);
    ctx->handedOnOpen = std::move(openCount);
    ctx->create_socket(sctx);
    ctx->ev = event_new(_impl->base, ctx->sock, EV_READ | EV_PERSIST, SocketListenerCtx::cb_accept, ctx.get());
    addOrThrow(ctx->ev, nullptr, "failed to add event");
    _impl->event_ctx_pool.push_back(std::move(ctx));
}

void AsyncLoop::setTimeout(const timeval& timeout, TimeoutHandler handler)
{
    if (!handler) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "no handler");
    }
    auto owned = std::make_unique<TimeoutCtx>(*_impl);
    TimeoutCtx* timer = owned.get();
    timer->handler = std::move(handler);
    if (orvik::isSleepHooked()) {
        const int64_t wait = static_cast<int64_t>(timeout.tv_sec) * 1000000 + timeout.tv_usec;
        _impl->timers.push_back(std::move(owned));
        timer->self = std::prev(_impl->timers.end());
        _impl->virtualTimers.emplace(_impl->virtualMicros + std::max<int64_t>(wait, 0), timer);
        armVirtualAdvance(*_impl);
        return;
    }
    timer->ev = evtimer_new(_impl->base, runTimer, timer);
    addOrThrow(timer->ev, &timeout, "event add failed");
    _impl->timers.push_back(std::move(owned));
    timer->self = std::prev(_impl->timers.end());
}

void AsyncLoop::setPolling(int interval_sec, PollingHandler handler)
{
    if (!handler || interval_sec < 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "no handler or invalid interval_sec");
    }
    auto ctx = std::make_unique<PollingCtx>(*_impl);
    ctx->handler = std::move(handler);
    ctx->ev = event_new(_impl->base, -1, EV_PERSIST, runPolling, ctx.get());
    ctx->interval = timeval{interval_sec, 0};
    addOrThrow(ctx->ev, &ctx->interval, "event add failed");
    _impl->event_ctx_pool.push_back(std::move(ctx));
}

void AsyncLoop::setSignal(int signum, SignalHandler handler)
{
    if (!handler || signum <= 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "no handler or invalid signum");
    }
    auto ctx = std::make_unique<SignalCtx>(*_impl);
    ctx->handler = std::move(handler);
    // libevent's own handler only writes to its self-pipe; ours runs on the loop.
    ctx->ev = evsignal_new(_impl->base, signum, runSignal, ctx.get());
    addOrThrow(ctx->ev, nullptr, "event add failed");
    _impl->event_ctx_pool.push_back(std::move(ctx));
}

void AsyncLoop::dispatch()
{
    _impl->escaped = nullptr;
    event_base_dispatch(_impl->base);
    if (_impl->escaped) {
        std::rethrow_exception(std::exchange(_impl->escaped, nullptr));
    }
}

void AsyncLoop::loopexit()
{
    std::lock_guard lock(_lock);
    if (!event_base_got_exit(_impl->base)) {
        event_base_loopexit(_impl->base, nullptr);
    }
}

int64_t AsyncLoop::nowSeconds() const
{
    // On the virtual timeline the clock moves only by the hooked waits.
    const int64_t base = orvik::isSleepHooked() ? _impl->startMicros : monotonicMicros();
    return (base + _impl->virtualMicros) / 1000000;
}

} // namespace orvik
