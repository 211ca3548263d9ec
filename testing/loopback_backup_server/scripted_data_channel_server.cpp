/*
 * Runs an HTTP/2 server on the loopback interface in one thread and answers gRPC calls with
 * prepared steps. The poll loop hands received bytes to an nghttp2 session, whose callbacks cut
 * them into messages and report these to the server. The server records each message, copies the
 * steps set for it and runs them on the connection. Running steps only queues bytes; a later flush
 * pulls them through the session and writes them to the socket. Scripts, recorded requests and the
 * reset count are shared with callers under one mutex, while connections stay on the server
 * thread.
 */
#include "palisor/testing/scripted_data_channel_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace palisor::testing {

namespace {

// Reads errno, so it has to follow the failing call directly, before anything else can change it.
[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Both texts must outlive the submit, which copies them.
nghttp2_nv header(std::string_view name, std::string_view value)
{
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

} // namespace

// One accepted connection and its HTTP/2 session; lives on the server thread only.
struct ScriptedDataChannelServer::Connection {
    struct Stream {
        std::string in;  // request bytes not yet a whole message
        std::string out; // answer bytes not yet handed to the session
        bool responded = false;
        bool trailersSent = false;
        bool stopped = false; // no further steps run
        // Set by a Finish step. While it is empty, an exhausted out means "wait for more" and not
        // "end of answer".
        std::optional<std::pair<grpc::StatusCode, std::string>> finish;
    };

    Connection(ScriptedDataChannelServer& server, int socket);
    ~Connection();
    // The session keeps this object's address as its user data, so a connection must stay where it
    // was built.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void run(int32_t streamId, const std::vector<Step>& steps);
    void receive();
    void flush();
    bool flushed() const;

    ScriptedDataChannelServer& owner;
    int fd;
    nghttp2_session* session = nullptr;
    std::map<int32_t, Stream> streams;
    // Serialized HTTP/2 bytes the socket has not taken yet; while there are some, the poll loop
    // also waits for POLLOUT.
    std::string pending;
    // These two only note the wish. flush() carries it out once nothing is queued, so that steps
    // earlier in the script still reach the socket.
    bool closeWhenFlushed = false;
    bool silenceWhenFlushed = false;
    // Takes the socket out of the poll set but leaves it open: nothing is read, pings get no
    // reply, and it stays so until the server ends.
    bool silent = false;
    bool closed = false;

private:
    void _respond(int32_t streamId, Stream& stream);
};

namespace {

using Connection = ScriptedDataChannelServer::Connection;

Connection& connectionOf(void* userData)
{
    return *static_cast<Connection*>(userData);
}

// nghttp2 calls this from flush() whenever it can send DATA for the stream. Queued bytes go first,
// then the trailers, so a finish never overtakes an answer. With length 16384 and 20000 bytes
// queued, the first call gives 16384 and the next 3616.
ssize_t readAnswer(nghttp2_session* session, int32_t streamId, uint8_t* buffer, size_t length, uint32_t* flags,
                   nghttp2_data_source* /*source*/, void* userData)
{
    auto& stream = connectionOf(userData).streams[streamId];
    if (!stream.out.empty()) {
        const size_t size = std::min(length, stream.out.size());
        std::memcpy(buffer, stream.out.data(), size);
        stream.out.erase(0, size);
        return static_cast<ssize_t>(size);
    }
    if (!stream.finish) {
        // Parks the stream; nghttp2 does not ask again until _respond() resumes it.
        return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // The data ends here but the stream does not: the trailers that follow carry the end of
    // stream, hence NO_END_STREAM.
    if (!stream.trailersSent) {
        stream.trailersSent = true;
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        // gRPC sends the status as a decimal number, so OK becomes "0" and UNAVAILABLE "14".
        const std::string code = std::to_string(static_cast<int>(stream.finish->first));
        const std::array<nghttp2_nv, 2> trailers{header("grpc-status", code),
                                                 header("grpc-message", stream.finish->second)};
        nghttp2_submit_trailer(session, streamId, trailers.data(), trailers.size());
    }
    return 0;
}

int onBeginHeaders(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* userData)
{
    connectionOf(userData).streams[frame->hd.stream_id];
    return 0;
}

} // namespace

ScriptedDataChannelServer::Step ScriptedDataChannelServer::Step::message(const google::protobuf::MessageLite& message)
{
    return bytes(framed(message.SerializeAsString()));
}

// Takes the bytes as they are, without a length prefix, so a script can also send a broken or
// partial frame. The kind keeps its default.
ScriptedDataChannelServer::Step ScriptedDataChannelServer::Step::bytes(std::string raw)
{
    Step step;
    step._bytes = std::move(raw);
    return step;
}

ScriptedDataChannelServer::Step ScriptedDataChannelServer::Step::stall(bool answerPings)
{
    Step step;
    step._kind = answerPings ? Kind::StallAnsweringPings : Kind::StallSilent;
    return step;
}

ScriptedDataChannelServer::Step ScriptedDataChannelServer::Step::closeConnection()
{
    Step step;
    step._kind = Kind::Close;
    return step;
}

// The text travels in the field that otherwise holds answer bytes; run() passes it on as the
// grpc-message.
ScriptedDataChannelServer::Step ScriptedDataChannelServer::Step::finish(grpc::StatusCode code, std::string message)
{
    Step step;
    step._kind = Kind::Finish;
    step._code = code;
    step._bytes = std::move(message);
    return step;
}

// Puts the gRPC prefix in front: a zero byte for "not compressed" and the length as four
// big-endian bytes. "abc" becomes 00 00 00 00 03 61 62 63.
std::string ScriptedDataChannelServer::Step::framed(const std::string& messageBytes)
{
    const uint32_t size = htonl(static_cast<uint32_t>(messageBytes.size()));
    std::string frame(1, '\0');
    frame.append(reinterpret_cast<const char*>(&size), sizeof(size));
    return frame + messageBytes;
}

Connection::Connection(ScriptedDataChannelServer& server, int socket) : owner(server), fd(socket)
{
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data, size_t length, void* userData) {
            auto& connection = connectionOf(userData);
            auto& stream = connection.streams[streamId];
            stream.in.append(reinterpret_cast<const char*>(data), length);
            // A chunk may hold part of a message or several. With 12 bytes buffered and a prefix
            // announcing 10, only 7 of them are there, so the loop waits for the next chunk. The
            // first prefix byte is not looked at.
            while (stream.in.size() >= 5) {
                uint32_t size = 0;
                std::memcpy(&size, stream.in.data() + 1, sizeof(size));
                size = ntohl(size);
                if (stream.in.size() - 5 < size) {
                    break;
                }
                std::string message = stream.in.substr(5, size);
                stream.in.erase(0, 5 + size);
                connection.owner._onMessage(connection, streamId, std::move(message));
            }
            return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* userData) {
            auto& connection = connectionOf(userData);
            // nghttp2 reports a frame after its data chunks, so a message in the closing DATA
            // frame is handled before the half-close.
            const bool endsStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
            if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && endsStream) {
                connection.owner._onHalfClose(connection, frame->hd.stream_id);
            } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
                connection.owner._onReset();
            }
            return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, int32_t streamId, uint32_t, void* userData) {
            // Drops unsent answer bytes too; otherwise a reset stream would keep flushed() false
            // and hold back a pending close or silence.
            connectionOf(userData).streams.erase(streamId);
            return 0;
        });
    nghttp2_session_server_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // A server has to open with SETTINGS. This only queues the frame; the poll loop flushes right
    // after accepting.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
}

Connection::~Connection()
{
    nghttp2_session_del(session);
    ::close(fd);
}

void Connection::_respond(int32_t streamId, Stream& stream)
{
    // Headers go out once per stream; later calls only wake a parked readAnswer(). If it is not
    // parked, as with two Bytes steps in one run, resuming has no effect and both pieces are
    // drained together.
    if (stream.responded) {
        nghttp2_session_resume_data(session, streamId);
        return;
    }
    stream.responded = true;
    const std::array<nghttp2_nv, 2> headers{header(":status", "200"), header("content-type", "application/grpc")};
    nghttp2_data_provider provider{};
    provider.read_callback = readAnswer;
    nghttp2_submit_response(session, streamId, headers.data(), headers.size(), &provider);
}

// Runs inside nghttp2's receive callbacks, so it only queues; the poll loop calls flush() after
// receive() returns.
void Connection::run(int32_t streamId, const std::vector<Step>& steps)
{
    auto& stream = streams[streamId];
    for (const Step& step : steps) {
        // Holds across runs as well: if the answer to a message finished the stream, the
        // half-close answer does nothing.
        if (stream.stopped) {
            return;
        }
        switch (step._kind) {
        case Step::Kind::Bytes:
            stream.out += step._bytes;
            _respond(streamId, stream);
            break;
        case Step::Kind::StallAnsweringPings:
            // Ends the script for this stream only. The connection is still served, and nghttp2
            // acknowledges pings by itself.
            stream.stopped = true;
            break;
        case Step::Kind::StallSilent:
            stream.stopped = true;
            // Affects the whole connection, including its other streams, as does Close below.
            silenceWhenFlushed = true;
            break;
        case Step::Kind::Close:
            stream.stopped = true;
            closeWhenFlushed = true;
            break;
        case Step::Kind::Finish:
            stream.stopped = true;
            stream.finish.emplace(step._code, step._bytes);
            _respond(streamId, stream);
            break;
        }
    }
}

void Connection::receive()
{
    std::array<uint8_t, 65536> buffer{};
    // Reads at most one buffer per round; poll reports the socket again if more is waiting. Zero
    // means the peer has closed, while EAGAIN and EINTR leave the connection as it is.
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        closed = true;
        return;
    }
    if (got > 0 && nghttp2_session_mem_recv(session, buffer.data(), static_cast<size_t>(got)) < 0) {
        closed = true;
    }
}

void Connection::flush()
{
    for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t size = nghttp2_session_mem_send(session, &data);
        if (size <= 0) {
            break;
        }
        // The session's buffer is valid only until the next mem_send call, hence the copy.
        pending.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    }
    while (!pending.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and could end the process. After a partial send the rest stays in pending.
        const ssize_t sent = ::send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                closed = true;
            }
            break;
        }
        pending.erase(0, static_cast<size_t>(sent));
    }
    if (flushed()) {
        closed = closed || closeWhenFlushed;
        silent = silent || silenceWhenFlushed;
    }
}

// An empty pending is not enough: when the client's flow-control window is used up, answer bytes
// remain in a stream's out.
bool Connection::flushed() const
{
    return pending.empty() &&
           std::all_of(streams.begin(), streams.end(), [](const auto& entry) { return entry.second.out.empty(); });
}

// Unless answerHalfClose() replaces it, a client's half-close is answered with status OK.
ScriptedDataChannelServer::ScriptedDataChannelServer() : _halfCloseAnswer{Step::finish(grpc::StatusCode::OK)}
{
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listener < 0) {
        fail("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so the system picks a free one, which getsockname then reads back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(_listener, 16) != 0 ||
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("bind");
    }
    _port = ntohs(address.sin_port);
    if (::pipe2(_wakeup, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    // Started last, because the loop uses the listener and the pipe from its first round.
    _thread = std::thread([this] { _serve(); });
}

ScriptedDataChannelServer::~ScriptedDataChannelServer()
{
    // The byte wakes poll, which has no timeout. The descriptors are closed only after the join,
    // as the thread still polls them until then.
    const char stop = 's';
    (void)!::write(_wakeup[1], &stop, 1);
    _thread.join();
    ::close(_wakeup[0]);
    ::close(_wakeup[1]);
    ::close(_listener);
}

// Numbers start at 1 and count messages across all streams and connections. Setting the same
// number again replaces its steps; a message without steps is recorded and gets no answer.
void ScriptedDataChannelServer::answer(size_t number, std::vector<Step> steps)
{
    std::lock_guard lock(_mutex);
    _answers[number] = std::move(steps);
}

void ScriptedDataChannelServer::answerHalfClose(std::vector<Step> steps)
{
    std::lock_guard lock(_mutex);
    _halfCloseAnswer = std::move(steps);
}

std::vector<std::string> ScriptedDataChannelServer::requests() const
{
    std::lock_guard lock(_mutex);
    return _requests;
}

size_t ScriptedDataChannelServer::resets() const
{
    std::lock_guard lock(_mutex);
    return _resets;
}

void ScriptedDataChannelServer::_onMessage(Connection& connection, int32_t stream, std::string message)
{
    std::vector<Step> steps;
    {
        std::lock_guard lock(_mutex);
        _requests.push_back(std::move(message));
        // Looked up after the push, so the first message finds number 1.
        const auto found = _answers.find(_requests.size());
        if (found != _answers.end()) {
            steps = found->second;
        }
    }
    // Runs on a copy with the mutex released, so callers can change scripts or read requests
    // meanwhile.
    connection.run(stream, steps);
}

void ScriptedDataChannelServer::_onHalfClose(Connection& connection, int32_t stream)
{
    std::vector<Step> steps;
    {
        std::lock_guard lock(_mutex);
        steps = _halfCloseAnswer;
    }
    connection.run(stream, steps);
}

void ScriptedDataChannelServer::_onReset()
{
    std::lock_guard lock(_mutex);
    ++_resets;
}

void ScriptedDataChannelServer::_serve()
{
    // A list keeps the addresses of its elements when others are added or removed, which the
    // sessions' user data depends on.
    std::list<Connection> connections;
    for (;;) {
        // Rebuilt each round. Wakeup pipe and listener take the first two places, so served[i]
        // belongs to polled[i + 2].
        std::vector<pollfd> polled{{_wakeup[0], POLLIN, 0}, {_listener, POLLIN, 0}};
        std::vector<Connection*> served;
        for (auto& connection : connections) {
            if (!connection.silent) {
                // POLLOUT is asked for only with bytes pending; a writable socket would otherwise
                // make poll return at once, over and over.
                polled.push_back(
                    {connection.fd, static_cast<short>(POLLIN | (connection.pending.empty() ? 0 : POLLOUT)), 0});
                served.push_back(&connection);
            }
        }
        if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) {
            ADD_FAILURE() << "scripted data channel server: poll failed: " << std::strerror(errno);
            return;
        }
        // Leaving the function destroys the list and with it closes every open connection.
        if (polled[0].revents != 0) {
            return;
        }
        if ((polled[1].revents & POLLIN) != 0) {
            const int socket = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (socket >= 0) {
                // Sends the queued SETTINGS now; the new connection is not in this round's poll
                // set and joins it in the next.
                connections.emplace_back(*this, socket).flush();
            }
        }
        for (size_t i = 0; i < served.size(); ++i) {
            Connection& connection = *served[i];
            if ((polled[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                connection.receive();
            }
            if (!connection.closed) {
                connection.flush();
            }
        }
        // Done after the loop, since served holds pointers to these elements.
        connections.remove_if([](const Connection& connection) { return connection.closed; });
    }
}

} // namespace palisor::testing
