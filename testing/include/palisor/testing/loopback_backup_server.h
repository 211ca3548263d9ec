// The scripted gRPC stand-in for the backup server, on loopback.
#pragma once

#include <grpcpp/support/status_code_enum.h>
#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace google::protobuf {
class Message;
}
namespace grpc {
class Server;
}

namespace palisor::testing {

class LoopbackDataChannel;

// What the stand-in answers to one attempt of a unary call.
class Outcome {
public:
    static Outcome reply(const google::protobuf::Message& response);
    // A response already in wire form (a large answer written out without the message's copies).
    static Outcome serialized(std::string responseBytes);
    // A failed status whose message is the server's JSON error record.
    static Outcome error(grpc::StatusCode code, const Json::Value& record);
    // A failed status with a plain-text message.
    static Outcome status(grpc::StatusCode code, const std::string& message);

    // Answer only after this long (for deadlines and stoppers).
    Outcome& after(std::chrono::milliseconds delay);
    // Send "trace_id" in the initial metadata before the answer.
    Outcome& withTraceId(const std::string& traceId);

private:
    friend class LoopbackBackupServer;
    Outcome() = default;

    grpc::StatusCode _code = grpc::StatusCode::OK;
    std::string _message;
    std::string _replyBytes;
    std::chrono::milliseconds _delay{0};
    std::optional<std::string> _traceId;
};

// One attempt as the server saw it.
struct CapturedCall {
    std::string method;
    std::multimap<std::string, std::string> metadata;
    std::string requestBytes;
    // Every message of a client stream in order; a unary call's one request.
    std::vector<std::string> streamMessages;
    // When the client gives up on this attempt (far in the future without a deadline).
    std::chrono::system_clock::time_point deadline;
    // The client's end of the connection the attempt came on ("ipv4:127.0.0.1:<port>").
    std::string peer;

    // The single value of a metadata key; empty when absent.
    std::optional<std::string> metadataValue(const std::string& key) const;
    // The request parsed into `message`; false when the bytes are not one.
    bool parseRequest(google::protobuf::Message& message) const;
};

// A gRPC server on a loopback port (the system chooses it unless told) that stands in for the backup server. It
// serves any method path, unary or client-streaming (answered once the client half-closes): each attempt takes the next
// scripted outcome of its method, then the method's responder, then its standing outcome, and without any answers
// UNIMPLEMENTED, as a server without that method would. Every attempt's method, metadata and request are kept.
class LoopbackBackupServer {
public:
    struct Tls {
        std::string certificatePem;
        std::string privateKeyPem;
    };

    // Answers an attempt from what it carries; runs on a server thread. One that throws answers
    // INTERNAL with the exception's message.
    using Responder = std::function<Outcome(const CapturedCall&)>;

    // Plaintext without `tls`. `host` is a literal address of this machine. At a given `port`, never shared with
    // another listener: throws when a socket holds it on `host`.
    explicit LoopbackBackupServer(const std::optional<Tls>& tls = std::nullopt, const std::string& host = "127.0.0.1",
                                  int port = 0);
    ~LoopbackBackupServer();
    LoopbackBackupServer(const LoopbackBackupServer&) = delete;
    LoopbackBackupServer& operator=(const LoopbackBackupServer&) = delete;

    int port() const { return _port; }
    std::string address() const { return _host + ":" + std::to_string(_port); }

    // Method paths are full: "/package.Service/Method".
    void script(const std::string& method, std::vector<Outcome> outcomes);
    void setStanding(const std::string& method, const Outcome& outcome);
    void respond(const std::string& method, Responder responder);

    // Attempts of a held method wait, unanswered, until it is released (a stage that waits on the
    // server); destroying the server releases them.
    void hold(const std::string& method);
    void release(const std::string& method);
    // Attempts of `method` waiting at its hold now.
    size_t heldCalls(const std::string& method) const;

    // The data channel service on the same port.
    LoopbackDataChannel& dataChannel() { return *_dataChannel; }

    // Benchmark mode: attempts are answered but not kept (calls() stays empty), and the data channel
    // counts and drops what it receives.
    void enterBenchmarkMode();

    std::vector<CapturedCall> calls() const;
    std::vector<CapturedCall> callsOf(const std::string& method) const;
    // Blocks until at least `count` attempts arrived; false when `timeout` passed first.
    bool waitForCalls(size_t count, std::chrono::milliseconds timeout) const;

    class Service;

private:
    Outcome _nextOutcome(const CapturedCall& call);
    void _record(CapturedCall call);

    mutable std::mutex _mutex;
    mutable std::condition_variable _callArrived;
    std::condition_variable _released;
    std::set<std::string> _held;
    std::map<std::string, size_t> _waitingAtHold;
    std::map<std::string, std::deque<Outcome>> _scripts;
    std::map<std::string, Outcome> _standing;
    std::map<std::string, Responder> _responders;
    std::vector<CapturedCall> _calls;
    bool _keepCalls = true;

    std::unique_ptr<LoopbackDataChannel> _dataChannel;
    std::unique_ptr<Service> _service;
    std::unique_ptr<grpc::Server> _server;
    std::string _host;
    int _port = 0;
};

// For a server program in benchmark mode, which receives megabyte messages in buffers that come and go: by default
// the allocator hands their pages back to the kernel as they are freed, and every next message then pays a page
// fault for each page it touches. One arena lets the threads that receive reuse the memory each other freed rather
// than each touch pages of its own. Process-wide: called once, before the server starts.
void keepFreedMemoryForBenchmarks();

} // namespace palisor::testing
