#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "grpc/interceptor.h"

namespace orvik {
class RateLimiter;
}

namespace DedupEngine::Server::Grpc {

// Keeps the messages one call sends at the rate a shared limiter grants: after each send it takes a
// grant and sleeps on the sending thread for whatever the message was faster than that rate, then
// reports the speed reached. The sleep does not count against the call's no-progress time-out.
class ClientSendRateLimitInterceptor : public InterceptorInterface {
public:
    ClientSendRateLimitInterceptor(const std::shared_ptr<orvik::RateLimiter>& rateLimiter,
                                   const grpc::ClientContext* context);

    void preSendMessageHook(grpc::experimental::InterceptorBatchMethods* methods) override;
    void postSendMessageHook(grpc::experimental::InterceptorBatchMethods* methods) override;

private:
    std::shared_ptr<orvik::RateLimiter> _rateLimiter;
    const grpc::ClientContext* _context;
    std::chrono::steady_clock::time_point _reqTimestamp;
    size_t _dataSize;
};

// Gives every call of its channel a fresh send-rate interceptor; all of them share one limiter.
class ClientSendRateLimitInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
public:
    explicit ClientSendRateLimitInterceptorFactory(const std::shared_ptr<orvik::RateLimiter>& rateLimiter);
    ~ClientSendRateLimitInterceptorFactory() override = default;

    grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override;

private:
    std::shared_ptr<orvik::RateLimiter> _rateLimiter;
};

} // namespace DedupEngine::Server::Grpc
