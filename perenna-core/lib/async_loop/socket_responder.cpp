#include <arpa/inet.h>
#include <event2/buffer.h>
#include <unistd.h>

#include <cstring>

#include "async_loop/event_contexts.h"
#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/exception/throw_errno.h"
#include "orvik/fmt/json.h"
#include "orvik/logger.h"

namespace orvik {

namespace {

constexpr uint32_t LargeFrameWarning = 16u * 1024 * 1024;
constexpr size_t LengthSize = sizeof(uint32_t);
// A peer that stops sending half way through a frame loses the connection after this long.
constexpr timeval PartialFrameTimeout{1, 0};

void appendFrame(evbuffer* output, const SocketResponserCtx& ctx, const std::string& payload)
{
    if (!ctx.magic.empty()) {
        evbuffer_add(output, ctx.magic.data(), ctx.magic.size());
    }
    const auto size = static_cast<uint32_t>(payload.size());
    const uint32_t length = ctx.convertEndian == ConvertEndian::ToNetwork ? htonl(size) : size;
    evbuffer_add(output, &length, sizeof length);
    evbuffer_add(output, payload.data(), payload.size());
    if (ctx.blCrcTail) {
        const uint32_t crc = orvik::crc32(0, payload.data(), payload.size());
        evbuffer_add(output, &crc, sizeof crc);
    }
}

} // namespace

std::pair<bool, std::string> SocketResponserCtx::read_buffer(evbuffer* input, const SocketResponserCtx& ctx)
{
    const size_t headerSize = ctx.magic.size() + LengthSize;
    const size_t tailSize = ctx.blCrcTail ? sizeof(uint32_t) : 0;
    std::string header(headerSize, '\0');
    if (evbuffer_copyout(input, header.data(), headerSize) != static_cast<ev_ssize_t>(headerSize)) {
        return {false, {}};
    }
    if (!ctx.magic.empty() && header.compare(0, ctx.magic.size(), ctx.magic) != 0) {
        const std::string received = header.substr(0, ctx.magic.size());
        ORVIK_THROW(orvik::exception::WrongHeadMagicError, "wrong magic [%s] != [%s]", ctx.magic.c_str(),
                    received.c_str());
    }
    uint32_t length = 0;
    std::memcpy(&length, header.data() + ctx.magic.size(), LengthSize);
    if (ctx.convertEndian == ConvertEndian::ToNetwork) {
        length = ntohl(length);
    }
    if (length > MaxFramePayloadSize) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad payload length: [%zu]", static_cast<size_t>(length));
    }
    if (length > LargeFrameWarning) {
        ORVIK_LOG_WARNING("read length larger than 16 MB. len:[%u]", length);
    }
    const size_t frameSize = headerSize + length + tailSize;
    if (evbuffer_get_length(input) < frameSize) {
        return {false, {}};
    }
    const auto* frame = reinterpret_cast<const char*>(evbuffer_pullup(input, static_cast<ev_ssize_t>(frameSize)));
    std::string payload(frame + headerSize, length);
    if (ctx.blCrcTail) {
        const uint32_t computed = orvik::crc32(0, payload.data(), payload.size());
        uint32_t received = 0;
        std::memcpy(&received, frame + headerSize + length, sizeof received);
        if (computed != received) {
            ORVIK_THROW(orvik::exception::WrongTailCrcError, "wrong crc [%u] != [%u]", computed, received);
        }
    }
    if (evbuffer_drain(input, frameSize) != 0) {
        ORVIK_THROW_ERRNO("evbuffer_drain failed");
    }
    return {true, std::move(payload)};
}

bufferevent* SocketResponserCtx::openConnection(int connFd)
{
    evutil_make_socket_nonblocking(connFd);
    bufferevent* connection = bufferevent_socket_new(loop.base, connFd, BEV_OPT_CLOSE_ON_FREE);
    if (connection == nullptr) {
        ::close(connFd);
        ORVIK_THROW(orvik::exception::Exception, "failed to add event");
    }
    bufferevent_setcb(connection, cb_read, nullptr, cb_error, this);
    bufferevent_enable(connection, EV_READ | EV_WRITE);
    connections.insert(connection);
    return connection;
}

void SocketResponserCtx::_closeConnection(bufferevent* connection, short events)
{
    connections.erase(connection);
    bufferevent_free(connection);
    if (connection == bev) {
        // The descriptor number may be reused: push messages must not find it any more.
        bev = nullptr;
        fd = -1;
        if (errHandler) {
            errHandler(events, this);
        }
    }
}

SocketResponserCtx::~SocketResponserCtx()
{
    for (bufferevent* connection : connections) {
        bufferevent_free(connection);
    }
}

void SocketResponserCtx::cb_accept(evutil_socket_t /*listener*/, short /*event*/, void* arg)
{
    auto* ctx = static_cast<SocketResponserCtx*>(arg);
    ctx->loop.guard([&] {
        const int connection = ctx->acceptConnection();
        if (connection >= 0) {
            ctx->openConnection(connection);
        }
    });
}

void SocketResponserCtx::cb_read(bufferevent* connection, void* arg)
{
    auto* ctx = static_cast<SocketResponserCtx*>(arg);
    ctx->loop.guard([&] {
        evbuffer* input = bufferevent_get_input(connection);
        for (;;) {
            std::pair<bool, std::string> frame;
            try {
                frame = read_buffer(input, *ctx);
            } catch (const orvik::exception::Exception& e) {
                // Wrong magic, wrong CRC or an oversized frame: the stream is lost, the others go on.
                ORVIK_LOG_ERROR("close socket fd, %s", e.what());
                ctx->_closeConnection(connection, BEV_EVENT_ERROR);
                return;
            }
            if (!frame.first) {
                // Only a connection in the middle of a frame is timed; an idle one may wait.
                const bool partial = evbuffer_get_length(input) > 0;
                bufferevent_set_timeouts(connection, partial ? &PartialFrameTimeout : nullptr, nullptr);
                return;
            }
            std::string response;
            try {
                if (ctx->requestHandler) {
                    response = ctx->requestHandler(frame.second);
                } else if (ctx->forkHandler) {
                    response = ctx->forkHandler(bufferevent_getfd(connection), frame.second);
                } else {
                    ORVIK_LOG_ERROR("cb_read no handler");
                    ORVIK_THROW(orvik::exception::InvalidArgument, "bad argument: handler should not be NULL");
                }
            } catch (const orvik::exception::StopServeConnection& e) {
                ORVIK_LOG_INFO("close socket fd, because handle function no longer what to serve connection [%s]",
                               e.what());
                ctx->_closeConnection(connection, BEV_EVENT_EOF);
                return;
            }
            appendFrame(bufferevent_get_output(connection), *ctx, response);
        }
    });
}

void SocketResponserCtx::cb_error(bufferevent* connection, short error, void* arg)
{
    auto* ctx = static_cast<SocketResponserCtx*>(arg);
    if (ctx == nullptr) {
        bufferevent_free(connection);
        ORVIK_LOG_ERROR("failed to cast to SocketResponserCtx");
        return;
    }
    ctx->loop.guard([&] { ctx->_closeConnection(connection, error); });
}

void SocketResponserCtx::sendResponse(const Json::Value& responseJson)
{
    if (bev == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "bad argument: bev should not be NULL");
    }
    const std::string text = orvik::fmt::to_string(responseJson);
    const auto length = static_cast<uint32_t>(text.size());
    evbuffer* output = bufferevent_get_output(bev);
    evbuffer_add(output, &length, sizeof length);
    evbuffer_add(output, text.data(), text.size());
}

void AsyncLoop::setSocketResponser(const SocketCtx& sctx, const std::string& magic, bool blCrcTail,
                                   RequestHandler handler, ConvertEndian convertEndian)
{
    if (!handler || !sctx.isValid()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "no handler or socket[%s]", sctx.toString().c_str());
    }
    auto ctx = std::make_unique<SocketResponserCtx>(*_impl);
    ctx->magic = magic;
    ctx->blCrcTail = blCrcTail;
    ctx->convertEndian = convertEndian;
    ctx->requestHandler = std::move(handler);
    ctx->create_socket(sctx);
    ctx->ev = event_new(_impl->base, ctx->sock, EV_READ | EV_PERSIST, SocketResponserCtx::cb_accept, ctx.get());
    if (ctx->ev == nullptr || event_add(ctx->ev, nullptr) != 0) {
        ORVIK_THROW(orvik::exception::Exception, "failed to add event");
    }
    _impl->event_ctx_pool.push_back(std::move(ctx));
}

void AsyncLoop::setSocketResponser(const SocketCtx& sctx, const std::string& magic, bool blCrcTail,
                                   ForkRequestHandler handler, ConvertEndian convertEndian)
{
    if (!handler) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "no handler or socket[%s]", sctx.toString().c_str());
    }
    // Registered through the plain form, then switched to the descriptor-aware callback.
    setSocketResponser(
        sctx, magic, blCrcTail, [](std::string&) { return std::string(); }, convertEndian);
    auto& ctx = static_cast<SocketResponserCtx&>(*_impl->event_ctx_pool.back());
    ctx.requestHandler = nullptr;
    ctx.forkHandler = std::move(handler);
}

void AsyncLoop::setConnectResponser(int fd, const std::string& magic, bool blCrcTail, RequestHandler handler,
                                    ConnectErrorHandler errHandler)
{
    auto ctx = std::make_unique<SocketResponserCtx>(*_impl);
    ctx->magic = magic;
    ctx->blCrcTail = blCrcTail;
    ctx->requestHandler = std::move(handler);
    ctx->errHandler = std::move(errHandler);
    ctx->fd = fd;
    ctx->bev = ctx->openConnection(fd);
    _impl->event_ctx_pool.push_back(std::move(ctx));
}

void AsyncLoop::sendResponse(int fd, const Json::Value& response)
{
    for (const auto& ctx : _impl->event_ctx_pool) {
        if (ctx->getFd() != -1 && ctx->getFd() == fd) {
            ctx->sendResponse(response);
            return;
        }
    }
    ORVIK_THROW(orvik::exception::Exception, "not found ctx by fd[%d]", fd);
}

} // namespace orvik
