// What the upload and the download agents share: the channel and context of a new stream, and the
// rules that end a call. A failed send or read, or an answer the client refuses, cancels the call
// before finishing it, so that neither an unread answer nor a server that keeps the call open holds
// the caller; every blocking operation is cancelled when it makes no progress in time.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "orvik/authinfo.h"
#include "progress_watch.h"

namespace orvik {

class RateLimiter;

namespace data_channel {

// The largest answer of the protocol, a read piece of 4 MiB with its fields, and some room: a
// length prefix beyond it fails the call at once instead of waiting for bytes that never come.
inline constexpr int MaxAnswerBytes = (4 << 20) + (64 << 10);

// A new channel to the destination's data-channel address, rate-limited when a limiter is given.
// Base exception "Unable to create data channel against auth type[%d]" for kinds it does not serve.
std::shared_ptr<grpc::Channel> createChannel(const AuthInfo& auth, const std::shared_ptr<RateLimiter>& rateLimiter);

// The context a stream lives with: the authentication metadata and the extra entries.
std::shared_ptr<grpc::ClientContext> createStreamContext(const AuthInfo& auth,
                                                         const std::map<std::string, std::string>& metadata);

// Throws what the final status of a call maps to. A call that stalled, or that was cancelled before
// the server sent its status, is a lost stream (retryable).
void checkFinalStatus(const grpc::ClientContext& context, const grpc::Status& status, bool stalled);

// The name of an answer's type (its number when the protocol does not know it).
std::string answerTypeName(const google::protobuf::Message& answer);
std::string answerTypeName(const google::protobuf::Message& answer, int type);

// Throws the data-corrupt class for an answer of the wrong type.
void throwUnexpectedAnswer(const std::string& received, const std::string& expected);

// How long a call that can no longer be read from may take to hand over its final status. A status
// the server already sent is there at once; one that is missing means the client refused an
// answer, or answers are left unread, while the server keeps the call open.
inline constexpr std::chrono::milliseconds StatusGrace{500};

// Ends the call, drops the stream and throws what its final status maps to.
template <typename Request, typename Response>
void finishAndCheck(std::unique_ptr<grpc::ClientReaderWriter<Request, Response>>& stream,
                    const std::shared_ptr<grpc::ClientContext>& context, bool stalled = false)
{
    grpc::Status status;
    {
        const ProgressWatch grace(context, StatusGrace);
        status = stream->Finish();
    }
    stream.reset();
    checkFinalStatus(*context, status, stalled);
}

// Drops a stream whose answers cannot be trusted, without waiting for the server's status.
template <typename Request, typename Response>
void cancelAndDrop(std::unique_ptr<grpc::ClientReaderWriter<Request, Response>>& stream, grpc::ClientContext& context)
{
    context.TryCancel();
    stream->Finish();
    stream.reset();
}

// False when the send failed and the server had ended the call with OK; the stream is gone then.
template <typename Request, typename Response>
bool writeOrFinish(std::unique_ptr<grpc::ClientReaderWriter<Request, Response>>& stream,
                   const std::shared_ptr<grpc::ClientContext>& context, const Request& request)
{
    bool stalled = false;
    {
        const ProgressWatch watch(context);
        if (stream->Write(request)) {
            return true;
        }
        stalled = watch.expired();
    }
    finishAndCheck(stream, context, stalled);
    return false;
}

// Reads one answer and checks its type; false when the server had ended the call with OK. An
// answer of another type drops the stream with the data-corrupt class.
template <typename Request, typename Response, typename Type>
bool readOrFinish(std::unique_ptr<grpc::ClientReaderWriter<Request, Response>>& stream,
                  const std::shared_ptr<grpc::ClientContext>& context, Response& response, Type expected)
{
    bool answered = false;
    bool stalled = false;
    {
        const ProgressWatch watch(context);
        answered = stream->Read(&response);
        stalled = watch.expired();
    }
    if (!answered) {
        finishAndCheck(stream, context, stalled);
        return false;
    }
    if (response.response_type() != expected) {
        cancelAndDrop(stream, *context);
        throwUnexpectedAnswer(answerTypeName(response), answerTypeName(response, expected));
    }
    return true;
}

// The last request of a stream and the half-close, as a destructor sends them; a correct server then
// ends the call at once without another answer. One that sends one anyway, or keeps the call open
// beyond the status grace, has the call cancelled.
template <typename Request, typename Response>
void disconnect(std::unique_ptr<grpc::ClientReaderWriter<Request, Response>>& stream,
                const std::shared_ptr<grpc::ClientContext>& context, const Request& request)
{
    Response unread;
    bool answered = false;
    bool stalled = false;
    {
        const ProgressWatch watch(context, StatusGrace);
        if (stream->Write(request)) {
            stream->WritesDone();
        }
        answered = stream->Read(&unread);
        stalled = watch.expired();
    }
    if (answered) {
        cancelAndDrop(stream, *context);
        throwUnexpectedAnswer(answerTypeName(unread), "the end of the stream");
    }
    finishAndCheck(stream, context, stalled);
}

} // namespace data_channel

} // namespace orvik
