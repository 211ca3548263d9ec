#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <optional>
#include <string>

namespace orvik::Grpc {

// What a call learned that its client context does not hand out: the full method path, and the
// "trace_id" of the server's initial metadata once that arrived (gRPC aborts on reading initial
// metadata that never came). Recorded by an interceptor that lives exactly as long as the context.
struct CallInfo {
    std::string method;
    std::optional<std::string> traceId;
};

// The interceptor factory that every channel of createChannel carries.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> makeCallInfoInterceptorFactory();

// The record of the call made with `context`; empty for a context that ran on a channel without
// the interceptor or has made no call.
std::optional<CallInfo> findCallInfo(const grpc::ClientContext& context);

} // namespace orvik::Grpc
