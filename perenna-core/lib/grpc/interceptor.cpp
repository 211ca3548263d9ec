#include "grpc/interceptor.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <exception>

#include "orvik/exception/exception_base.h"
#include "orvik/logger.h"

namespace DedupEngine::Server::Grpc {

namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;
using Hook = void (InterceptorInterface::*)(InterceptorBatchMethods*);

struct HookPoint {
    InterceptionHookPoints point;
    const char* pointName;
    const char* hookName;
    Hook hook;
};

// In the order of gRPC's values, which is the order the hooks of one batch run in.
const std::array<HookPoint, 13> HookPoints{{
    {InterceptionHookPoints::PRE_SEND_INITIAL_METADATA, "PRE_SEND_INITIAL_METADATA", "preSendInitialMetadataHook",
     &InterceptorInterface::preSendInitialMetadataHook},
    {InterceptionHookPoints::PRE_SEND_MESSAGE, "PRE_SEND_MESSAGE", "preSendMessageHook",
     &InterceptorInterface::preSendMessageHook},
    {InterceptionHookPoints::POST_SEND_MESSAGE, "POST_SEND_MESSAGE", "postSendMessageHook",
     &InterceptorInterface::postSendMessageHook},
    {InterceptionHookPoints::PRE_SEND_STATUS, "PRE_SEND_STATUS", "preSendStatusHook",
     &InterceptorInterface::preSendStatusHook},
    {InterceptionHookPoints::PRE_SEND_CLOSE, "PRE_SEND_CLOSE", "preSendCloseHook",
     &InterceptorInterface::preSendCloseHook},
    {InterceptionHookPoints::PRE_RECV_INITIAL_METADATA, "PRE_RECV_INITIAL_METADATA", "preRecvInitialMetadataHook",
     &InterceptorInterface::preRecvInitialMetadataHook},
    {InterceptionHookPoints::PRE_RECV_MESSAGE, "PRE_RECV_MESSAGE", "preRecvMessageHook",
     &InterceptorInterface::preRecvMessageHook},
    {InterceptionHookPoints::PRE_RECV_STATUS, "PRE_RECV_STATUS", "preRecvStatusHook",
     &InterceptorInterface::preRecvStatusHook},
    {InterceptionHookPoints::POST_RECV_INITIAL_METADATA, "POST_RECV_INITIAL_METADATA", "postRecvInitialMetadataHook",
     &InterceptorInterface::postRecvInitialMetadataHook},
    {InterceptionHookPoints::POST_RECV_MESSAGE, "POST_RECV_MESSAGE", "postRecvMessageHook",
     &InterceptorInterface::postRecvMessageHook},
    {InterceptionHookPoints::POST_RECV_STATUS, "POST_RECV_STATUS", "postRecvStatusHook",
     &InterceptorInterface::postRecvStatusHook},
    {InterceptionHookPoints::POST_RECV_CLOSE, "POST_RECV_CLOSE", "postRecvCloseHook",
     &InterceptorInterface::postRecvCloseHook},
    {InterceptionHookPoints::PRE_SEND_CANCEL, "PRE_SEND_CANCEL", "preSendCancelHook",
     &InterceptorInterface::preSendCancelHook},
}};

} // namespace

void InterceptorInterface::Intercept(InterceptorBatchMethods* methods)
{
    for (const HookPoint& entry : HookPoints) {
        if (!methods->QueryInterceptionHookPoint(entry.point)) {
            continue;
        }
        try {
            (this->*entry.hook)(methods);
        } catch (const orvik::exception::Exception& e) {
            Logger::LogException(Logger::L_ERR, Logger::DEFAULT_COMPONENT, "[ERROR]",
                                 orvik::detail::sourceBaseName(__FILE__), __LINE__, static_cast<uint32_t>(::getpid()),
                                 static_cast<uint64_t>(::pthread_self()), e, Logger::DEFAULT_FLAG, 0);
            ORVIK_LOG_ERROR("%s::%s get %s [%s]", entry.pointName, entry.hookName, e.getExceptionName().c_str(),
                            e.what());
        } catch (const std::exception& e) {
            ORVIK_LOG_ERROR("%s::%s get std::exception [%s]", entry.pointName, entry.hookName, e.what());
        } catch (...) {
            ORVIK_LOG_ERROR("%s::%s get Error: unknown failure, grpc server return UNKNOWN", entry.pointName,
                            entry.hookName);
        }
    }
    methods->Proceed();
}

} // namespace DedupEngine::Server::Grpc
