#pragma once

#include <grpcpp/support/interceptor.h>

namespace DedupEngine::Server::Grpc {

// Turns gRPC's one interception callback into one hook per interception point. A hook that throws
// is logged and never breaks the call: every batch proceeds exactly once.
class InterceptorInterface : public grpc::experimental::Interceptor {
public:
    ~InterceptorInterface() override = default;

    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) final;

    virtual void preSendInitialMetadataHook(grpc::experimental::InterceptorBatchMethods*) {}
    virtual void preSendMessageHook(grpc::experimental::InterceptorBatchMethods*) {}
    virtual void postSendMessageHook(grpc::experimental::InterceptorBatchMethods*) {}
    virtual void preSendStatusHook(grpc::experimental::InterceptorBatchMethods*) {}
    virtual void preSendCloseHook(grpc::experimental::InterceptorBatchMethods*) {}
    virtual void preRecvInitialMetadataHook(grpc::experimental::InterceptorBatchMethods*) {}
    virtual void preRecvMessageHook(grpc::experimental::InterceptorBatchMethods*) {}
    virtual void preRecvStatusHook(grpc::experimental::InterceptorBatchMethods*) {}
    virtual void postRecvInitialMetadataHook(grpc::experimental::InterceptorBatchMethods*) {}
    virtual void postRecvMessageHook(grpc::experimental::InterceptorBatchMethods*) {}
    virtual void postRecvStatusHook(grpc::experimental::InterceptorBatchMethods*) {}
    virtual void postRecvCloseHook(grpc::experimental::InterceptorBatchMethods*) {}
    virtual void preSendCancelHook(grpc::experimental::InterceptorBatchMethods*) {}
};

} // namespace DedupEngine::Server::Grpc
