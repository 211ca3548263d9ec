// What the upload and the download agents share: the channel and context of a new stream, and the
// rule that a failed send or read ends the call, drops the stream and raises the call's status.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <map>
#include <memory>
#include <string>

#include "orvik/authinfo.h"
#include "orvik/grpc/status.h"

namespace orvik {

class RateLimiter;

namespace data_channel {

// A new channel to the destination's data-channel address, rate-limited when a limiter is given.
// Base exception "Unable to create data channel against auth type[%d]" for kinds it does not serve.
std::shared_ptr<grpc::Channel> createChannel(const AuthInfo& auth, const std::shared_ptr<RateLimiter>& rateLimiter);

// The context a stream lives with: the authentication metadata and the extra entries.
std::shared_ptr<grpc::ClientContext> createStreamContext(const AuthInfo& auth,
                                                         const std::map<std::string, std::string>& metadata);

// Ends the call, drops the stream and throws what its final status maps to.
template <typename Stream> void finishAndCheck(std::unique_ptr<Stream>& stream, const grpc::ClientContext& context)
{
    const grpc::Status status = stream->Finish();
    stream.reset();
    Grpc::checkResponse(context, status);
}

// False when the send failed and the server had ended the call with OK; the stream is gone then.
template <typename Stream, typename Request>
bool writeOrFinish(std::unique_ptr<Stream>& stream, const grpc::ClientContext& context, const Request& request)
{
    if (stream->Write(request)) {
        return true;
    }
    finishAndCheck(stream, context);
    return false;
}

template <typename Stream, typename Response>
bool readOrFinish(std::unique_ptr<Stream>& stream, const grpc::ClientContext& context, Response& response)
{
    if (stream->Read(&response)) {
        return true;
    }
    finishAndCheck(stream, context);
    return false;
}

// Drops a stream whose answers cannot be trusted, without waiting for the server's status.
template <typename Stream> void cancelAndDrop(std::unique_ptr<Stream>& stream, grpc::ClientContext& context)
{
    context.TryCancel();
    stream->Finish();
    stream.reset();
}

// The last request of a stream, then the half-close and the final status.
template <typename Stream, typename Request>
void disconnect(std::unique_ptr<Stream>& stream, const grpc::ClientContext& context, const Request& request)
{
    if (stream->Write(request)) {
        stream->WritesDone();
    }
    finishAndCheck(stream, context);
}

} // namespace data_channel

} // namespace orvik
