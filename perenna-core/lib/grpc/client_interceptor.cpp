#include "grpc/client_interceptor.h"

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include "data_channel/progress_watch.h"
#include "orvik/logger.h"
#include "orvik/transfer_agent/rate_limiter.h"
#include "orvik/utility"

namespace DedupEngine::Server::Grpc {

ClientSendRateLimitInterceptor::ClientSendRateLimitInterceptor(const std::shared_ptr<orvik::RateLimiter>& rateLimiter,
                                                               const grpc::ClientContext* context)
    : _rateLimiter(rateLimiter), _context(context), _reqTimestamp(std::chrono::steady_clock::now()), _dataSize(0)
{}

void ClientSendRateLimitInterceptor::preSendMessageHook(grpc::experimental::InterceptorBatchMethods* methods)
{
    // Generated messages arrive unserialized; a pre-serialized buffer is measured as it stands.
    if (const auto* message = static_cast<const google::protobuf::Message*>(methods->GetSendMessage())) {
        _dataSize = message->ByteSizeLong();
    } else if (const grpc::ByteBuffer* buffer = methods->GetSerializedSendMessage()) {
        _dataSize = buffer->Length();
    } else {
        _dataSize = 0;
    }
    _reqTimestamp = std::chrono::steady_clock::now();
}

void ClientSendRateLimitInterceptor::postSendMessageHook(grpc::experimental::InterceptorBatchMethods* /*methods*/)
{
    // The message is out: waiting for a grant and the sleep are the limiter's own, no stall of the server.
    const orvik::data_channel::ProgressWatch::Pause pause(_context);
    orvik::ScopedRateResource resource(_rateLimiter);
    // Time spent waiting for the grant counts as time the message took.
    const auto now = std::chrono::steady_clock::now();
    const int64_t expectedBytesPerSec = resource.getAcquiredRate();
    const double execTime =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - _reqTimestamp).count()) / 1e9;
    const double currentBytesPerSec = execTime > 0.0 ? static_cast<double>(_dataSize) / execTime : 0.0;
    ORVIK_LOG_DEBUG("_dataSize [%zu] currentBytesPerSec[%.3lf] expectedBytesPerSec[%ld] execTime[%.3lf]", _dataSize,
                    currentBytesPerSec, expectedBytesPerSec, execTime);
    if (expectedBytesPerSec == orvik::RateLimiter::UNLIMIT_RATE) {
        resource.setActualUploadRate(static_cast<int64_t>(currentBytesPerSec));
        return;
    }
    const double needSleep = static_cast<double>(_dataSize) / static_cast<double>(expectedBytesPerSec) - execTime;
    if (needSleep > 0.0) {
        ORVIK_LOG_DEBUG("need sleep [%.9lf] sec", needSleep);
        orvik::sleepNanoseconds(static_cast<uint64_t>(needSleep * 1e9));
        resource.setActualUploadRate(expectedBytesPerSec);
    } else {
        resource.setActualUploadRate(static_cast<int64_t>(currentBytesPerSec));
    }
}

ClientSendRateLimitInterceptorFactory::ClientSendRateLimitInterceptorFactory(
    const std::shared_ptr<orvik::RateLimiter>& rateLimiter)
    : _rateLimiter(rateLimiter)
{}

grpc::experimental::Interceptor*
ClientSendRateLimitInterceptorFactory::CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info)
{
    return new ClientSendRateLimitInterceptor(_rateLimiter, info->client_context());
}

} // namespace DedupEngine::Server::Grpc
