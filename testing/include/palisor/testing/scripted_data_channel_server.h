// A data channel scripted frame by frame, for answers no gRPC server would send.
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace palisor::testing {

// The data channel at the level of its HTTP/2 frames, for answers no gRPC server would send: each
// request message the server receives is answered by the steps scripted for its number, which may
// carry broken messages, cut one at any byte, stall with or without answering pings, or drop the
// connection. Requests without steps get no answer; a client's half-close is answered with OK
// unless scripted otherwise. One loopback port, one thread.
class ScriptedDataChannelServer {
public:
    struct Connection;

    class Step {
    public:
        // One whole gRPC message.
        static Step message(const google::protobuf::MessageLite& message);
        // Bytes as they go into the stream's DATA frames: a length prefix of any value, part of a message.
        static Step bytes(std::string raw);
        // Nothing more is sent on the stream. With `answerPings` false the connection is no longer
        // served at all, so the client's pings go unanswered too.
        static Step stall(bool answerPings);
        // Closes the TCP connection once the bytes before it are out.
        static Step closeConnection();
        // Ends the call with this status.
        static Step finish(grpc::StatusCode code, std::string message = "");

        // The framing of one message: compression flag 0, four bytes of length, the bytes.
        static std::string framed(const std::string& messageBytes);

    private:
        friend struct ScriptedDataChannelServer::Connection;
        enum class Kind { Bytes, StallAnsweringPings, StallSilent, Close, Finish };
        Kind _kind = Kind::Bytes;
        std::string _bytes;
        grpc::StatusCode _code = grpc::StatusCode::OK;
    };

    ScriptedDataChannelServer();
    ~ScriptedDataChannelServer();
    ScriptedDataChannelServer(const ScriptedDataChannelServer&) = delete;
    ScriptedDataChannelServer& operator=(const ScriptedDataChannelServer&) = delete;

    int port() const { return _port; }

    // Steps for the `number`-th request message (1 for the first) this server receives.
    void answer(size_t number, std::vector<Step> steps);
    // Steps for a client's half-close, on every stream.
    void answerHalfClose(std::vector<Step> steps);

    // The request messages received so far, in arrival order, as their serialised bytes.
    std::vector<std::string> requests() const;
    // Streams the client reset (a cancelled call).
    size_t resets() const;

private:
    void _serve();
    void _onMessage(Connection& connection, int32_t stream, std::string message);
    void _onHalfClose(Connection& connection, int32_t stream);
    void _onReset();

    mutable std::mutex _mutex;
    std::map<size_t, std::vector<Step>> _answers;
    std::vector<Step> _halfCloseAnswer;
    std::vector<std::string> _requests;
    size_t _resets = 0;

    int _listener = -1;
    int _port = 0;
    int _wakeup[2] = {-1, -1};
    std::thread _thread;
};

} // namespace palisor::testing
