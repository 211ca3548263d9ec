/*
 * Runs a gRPC server whose answers are set by its owner and whose calls are kept for inspection.
 * Methods of the data channel's service go to LoopbackDataChannel, and calls to other methods
 * reach the generic Service, which makes one Call reactor for each. The reactor reads to the
 * half-close, takes an outcome from _nextOutcome, records the call and then answers, at once or
 * from an alarm. Scripts, responders, standing outcomes, holds and recorded calls are shared
 * between gRPC's threads and the owner's under _mutex.
 */
#include "palisor/testing/loopback_backup_server.h"

#include <google/protobuf/message.h>
#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <json/writer.h>

#include <stdexcept>

#include "palisor/testing/loopback_data_channel.h"
#include <utility>

namespace palisor::testing {

namespace {

std::string compactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// A message may be spread over several slices, so they are joined in order. A buffer that can't be
// dumped gives an empty string.
std::string bytesOf(const grpc::ByteBuffer& buffer)
{
    std::vector<grpc::Slice> slices;
    if (!buffer.Dump(&slices).ok()) {
        return {};
    }
    std::string bytes;
    for (const grpc::Slice& slice : slices) {
        bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    return bytes;
}

} // namespace

// Serializes at once, so later changes to the message don't reach the outcome.
Outcome Outcome::reply(const google::protobuf::Message& response)
{
    Outcome outcome;
    outcome._replyBytes = response.SerializeAsString();
    return outcome;
}

Outcome Outcome::serialized(std::string responseBytes)
{
    Outcome outcome;
    outcome._replyBytes = std::move(responseBytes);
    return outcome;
}

// The record travels as the status message, in JSON on a single line.
Outcome Outcome::error(grpc::StatusCode code, const Json::Value& record)
{
    return status(code, compactJson(record));
}

Outcome Outcome::status(grpc::StatusCode code, const std::string& message)
{
    Outcome outcome;
    outcome._code = code;
    outcome._message = message;
    return outcome;
}

// Returns the outcome itself so that calls can be chained; the delay is spent in OnReadDone, after
// the outcome is chosen.
Outcome& Outcome::after(std::chrono::milliseconds delay)
{
    _delay = delay;
    return *this;
}

Outcome& Outcome::withTraceId(const std::string& traceId)
{
    _traceId = traceId;
    return *this;
}

std::optional<std::string> CapturedCall::metadataValue(const std::string& key) const
{
    const auto found = metadata.find(key);
    return found == metadata.end() ? std::nullopt : std::optional<std::string>(found->second);
}

bool CapturedCall::parseRequest(google::protobuf::Message& message) const
{
    return message.ParseFromString(requestBytes);
}

// One reactor per call: read the request messages, record them, answer with the outcome (after its delay).
class LoopbackBackupServer::Service : public grpc::CallbackGenericService {
public:
    explicit Service(LoopbackBackupServer& owner) : _owner(owner) {}

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override
    {
        return new Call(_owner, context);
    }

private:
    class Call : public grpc::ServerGenericBidiReactor {
    public:
        Call(LoopbackBackupServer& owner, grpc::GenericCallbackServerContext* context)
            : _owner(owner), _context(context)
        {
            StartRead(&_request);
        }

        // Reads until the client half-closes: a unary call's one message, or a whole client stream.
        void OnReadDone(bool ok) override
        {
            if (ok) {
                _messages.push_back(bytesOf(_request));
                StartRead(&_request);
                return;
            }
            // Copied before _messages is moved into the call below. A client that half-closes
            // without sending leaves it empty.
            const std::string first = _messages.empty() ? std::string() : _messages.front();
            CapturedCall call{_context->method(), {}, first, std::move(_messages), _context->deadline(),
                              _context->peer()};
            for (const auto& [key, value] : _context->client_metadata()) {
                call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
            }
            _outcome = _nextOutcomeOf(call);
            // Recorded before the answer goes out, so a client that has its answer finds its call
            // in calls(), unless benchmark mode drops it.
            _owner._record(std::move(call));
            if (_outcome._delay.count() > 0) {
                // The alarm is a member because it must live until it fires, and waiting on it
                // keeps no gRPC thread blocked during the delay.
                _alarm.Set(std::chrono::system_clock::now() + _outcome._delay, [this](bool) { _answer(); });
            } else {
                _answer();
            }
        }

        // The reactor was made with new in CreateReactor and owns itself; gRPC calls nothing on it
        // after this.
        void OnDone() override { delete this; }

    private:
        // gRPC swallows an exception thrown from a reaction, and the call would then never be
        // answered: a failing responder answers INTERNAL with its message instead.
        Outcome _nextOutcomeOf(const CapturedCall& call)
        {
            try {
                return _owner._nextOutcome(call);
            } catch (const std::exception& e) {
                return Outcome::status(grpc::StatusCode::INTERNAL, e.what());
            } catch (...) {
                return Outcome::status(grpc::StatusCode::INTERNAL, "responder failed");
            }
        }

        void _answer()
        {
            // Initial metadata has to be added before anything is sent, so this precedes both the
            // error and the reply.
            if (_outcome._traceId) {
                _context->AddInitialMetadata("trace_id", *_outcome._traceId);
                StartSendInitialMetadata();
            }
            if (_outcome._code != grpc::StatusCode::OK) {
                Finish(grpc::Status(_outcome._code, _outcome._message));
                return;
            }
            // The slice takes the answer's bytes over instead of copying them.
            auto* bytes = new std::string(std::move(_outcome._replyBytes));
            grpc::Slice slice(
                bytes->data(), bytes->size(), [](void* owned) { delete static_cast<std::string*>(owned); }, bytes);
            // The buffer is a member since the write reads it after this method has returned.
            _reply = grpc::ByteBuffer(&slice, 1);
            StartWriteAndFinish(&_reply, grpc::WriteOptions(), grpc::Status::OK);
        }

        LoopbackBackupServer& _owner;
        grpc::GenericCallbackServerContext* _context;
        grpc::ByteBuffer _request;
        std::vector<std::string> _messages;
        grpc::ByteBuffer _reply;
        Outcome _outcome;
        grpc::Alarm _alarm;
    };

    LoopbackBackupServer& _owner;
};

LoopbackBackupServer::LoopbackBackupServer(const std::optional<Tls>& tls, const std::string& host, int port)
    : _dataChannel(std::make_unique<LoopbackDataChannel>()), _service(std::make_unique<Service>(*this)), _host(host)
{
    std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
    if (tls) {
        grpc::SslServerCredentialsOptions options;
        options.pem_key_cert_pairs.push_back({tls->privateKeyPem, tls->certificatePem});
        credentials = grpc::SslServerCredentials(options);
    }
    grpc::ServerBuilder builder;
    // Port reuse would let a chosen port join another listener's connections rather than fail.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // BuildAndStart fills _port with the port really bound, which matters when port 0 asks the
    // system to choose one. It stays 0 when binding fails, which the check below relies on.
    builder.AddListeningPort(_host + ":" + std::to_string(port), credentials, &_port);
    builder.RegisterService(_dataChannel->service());
    builder.RegisterCallbackGenericService(_service.get());
    _server = builder.BuildAndStart();
    if (!_server || _port == 0) {
        throw std::runtime_error("loopback backup server did not start on " + _host + ":" + std::to_string(port));
    }
}

LoopbackBackupServer::~LoopbackBackupServer()
{
    {
        std::lock_guard lock(_mutex);
        // A held call blocks inside its reaction, and Wait below would not return until that call
        // is done. Clearing the holds and waking the waiters lets them finish first.
        _held.clear();
    }
    _released.notify_all();
    // The deadline is now, so calls still open are cancelled rather than waited out.
    _server->Shutdown(std::chrono::system_clock::now());
    _server->Wait();
}

// Appends to what is left of the method's earlier script. Each outcome answers one call, in order.
void LoopbackBackupServer::script(const std::string& method, std::vector<Outcome> outcomes)
{
    std::lock_guard lock(_mutex);
    auto& queue = _scripts[method];
    for (Outcome& outcome : outcomes) {
        queue.push_back(std::move(outcome));
    }
}

// Replaces the method's earlier standing outcome. It is not used up, but serves only calls that
// find neither a scripted outcome nor a responder.
void LoopbackBackupServer::setStanding(const std::string& method, const Outcome& outcome)
{
    std::lock_guard lock(_mutex);
    _standing.insert_or_assign(method, outcome);
}

void LoopbackBackupServer::respond(const std::string& method, Responder responder)
{
    std::lock_guard lock(_mutex);
    _responders.insert_or_assign(method, std::move(responder));
}

// Drops the calls recorded so far and stops recording, so waitForCalls can no longer reach a count
// above zero. The data channel is switched after _mutex is released, as it has its own lock.
void LoopbackBackupServer::enterBenchmarkMode()
{
    {
        std::lock_guard lock(_mutex);
        _keepCalls = false;
        _calls.clear();
    }
    _dataChannel->discardUploads();
}

std::vector<CapturedCall> LoopbackBackupServer::calls() const
{
    std::lock_guard lock(_mutex);
    return _calls;
}

std::vector<CapturedCall> LoopbackBackupServer::callsOf(const std::string& method) const
{
    std::vector<CapturedCall> matching;
    // calls() returns a copy, so moving out of it leaves the server's record whole and the lock is
    // not held while filtering.
    for (CapturedCall& call : calls()) {
        if (call.method == method) {
            matching.push_back(std::move(call));
        }
    }
    return matching;
}

// Counts the calls of all methods recorded so far, not just those arriving during the wait. False
// means the timeout passed first. A held call is not counted, because it is recorded only after
// its release; heldCalls shows it instead.
bool LoopbackBackupServer::waitForCalls(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(_mutex);
    return _callArrived.wait_for(lock, timeout, [&] { return _calls.size() >= count; });
}

void LoopbackBackupServer::hold(const std::string& method)
{
    std::lock_guard lock(_mutex);
    _held.insert(method);
}

// Wakes the waiters of all methods; each checks its own method again and sleeps on if that is
// still held.
void LoopbackBackupServer::release(const std::string& method)
{
    {
        std::lock_guard lock(_mutex);
        _held.erase(method);
    }
    _released.notify_all();
}

size_t LoopbackBackupServer::heldCalls(const std::string& method) const
{
    std::lock_guard lock(_mutex);
    const auto found = _waitingAtHold.find(method);
    return found == _waitingAtHold.end() ? 0 : found->second;
}

// Waits out a hold, then picks the first source that has an answer: the script, the responder, the
// standing outcome, and last UNIMPLEMENTED. With two scripted outcomes and a responder, calls one
// and two take the script and the third reaches the responder.
Outcome LoopbackBackupServer::_nextOutcome(const CapturedCall& call)
{
    Responder responder;
    {
        std::unique_lock lock(_mutex);
        // The lock is given up only while really waiting, so a call that meets no hold is never
        // seen by heldCalls.
        ++_waitingAtHold[call.method];
        _released.wait(lock, [&] { return _held.count(call.method) == 0; });
        --_waitingAtHold[call.method];
        auto script = _scripts.find(call.method);
        if (script != _scripts.end() && !script->second.empty()) {
            Outcome outcome = std::move(script->second.front());
            script->second.pop_front();
            return outcome;
        }
        const auto found = _responders.find(call.method);
        if (found == _responders.end()) {
            const auto standing = _standing.find(call.method);
            return standing != _standing.end() ? standing->second
                                               : Outcome::status(grpc::StatusCode::UNIMPLEMENTED, "");
        }
        // Copied so that respond() may replace the stored one while this call is still running it.
        responder = found->second;
    }
    // Outside the lock: a responder may take its own.
    return responder(call);
}

void LoopbackBackupServer::_record(CapturedCall call)
{
    {
        std::lock_guard lock(_mutex);
        // Returns without notifying, since the count that waiters look at has not changed.
        if (!_keepCalls) {
            return;
        }
        _calls.push_back(std::move(call));
    }
    _callArrived.notify_all();
}

} // namespace palisor::testing
