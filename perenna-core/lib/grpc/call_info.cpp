#include "call_info.h"

#include <grpcpp/support/interceptor.h>

#include <map>
#include <mutex>

namespace orvik::Grpc {

namespace {

constexpr const char* TraceIdKey = "trace_id";

std::mutex& registryMutex()
{
    // Guards the registry of calls in progress.
    static std::mutex mutex;
    return mutex;
}

std::map<const grpc::ClientContext*, CallInfo>& registry()
{
    static std::map<const grpc::ClientContext*, CallInfo> calls;
    return calls;
}

// gRPC keeps a call's interceptors inside its client context and destroys them with it, so the
// registry entry never outlives the context it is keyed by.
class CallInfoInterceptor : public grpc::experimental::Interceptor {
public:
    explicit CallInfoInterceptor(grpc::experimental::ClientRpcInfo* info) : _context(info->client_context())
    {
        std::lock_guard lock(registryMutex());
        registry()[_context] = CallInfo{info->method() != nullptr ? info->method() : "", std::nullopt};
    }

    ~CallInfoInterceptor() override
    {
        std::lock_guard lock(registryMutex());
        registry().erase(_context);
    }

    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override
    {
        if (methods->QueryInterceptionHookPoint(
                grpc::experimental::InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
            _recordTraceId(*methods->GetRecvInitialMetadata());
        }
        methods->Proceed();
    }

private:
    void _recordTraceId(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata)
    {
        const auto found = metadata.find(TraceIdKey);
        if (found == metadata.end()) {
            return;
        }
        std::lock_guard lock(registryMutex());
        registry()[_context].traceId.emplace(found->second.data(), found->second.size());
    }

    const grpc::ClientContext* const _context;
};

class CallInfoInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
public:
    grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override
    {
        return new CallInfoInterceptor(info);
    }
};

} // namespace

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> makeCallInfoInterceptorFactory()
{
    return std::make_unique<CallInfoInterceptorFactory>();
}

std::optional<CallInfo> findCallInfo(const grpc::ClientContext& context)
{
    std::lock_guard lock(registryMutex());
    const auto found = registry().find(&context);
    if (found == registry().end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace orvik::Grpc
