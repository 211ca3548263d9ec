#include "orvik/grpc/retry_decorator.h"

#include <grpcpp/client_context.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "abort_watch.h"
#include "api_retry/retry_manager.h"
#include "call_info.h"
#include "orvik/authinfo.h"
#include "orvik/env.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/grpc/header.h"
#include "orvik/grpc/status.h"
#include "orvik/grpc/util.h"
#include "orvik/logger.h"
#include "orvik/random.h"
#include "orvik/util/sprintf.h"
#include "orvik/utility"

namespace orvik::Grpc {

namespace {

constexpr const char* NulloptText = "nullopt";
constexpr unsigned int OvxDefaultMaxRetry = 3;

uint64_t podShutdownMaxRetrySeconds()
{
    return orvik::fmt::to_uint64(
        orvik::process::getOptionalEnv(PodShutdownMaxRetrySecondsEnvKey).value_or(PodShutdownMaxRetrySecondsDefault));
}

std::string traceIdText(const grpc::ClientContext& context)
{
    return orvik::strOptional(getTraceId(context), NulloptText);
}

} // namespace

std::optional<std::string> getTraceId(const grpc::ClientContext& context)
{
    const auto callInfo = findCallInfo(context);
    return callInfo ? callInfo->traceId : std::nullopt;
}

void grpcServiceRetryDecorator(const AuthInfo& auth, RetryBody execFunc, std::shared_ptr<RetryPolicy> retryPolicy,
                               const Header& header)
{
    if (!retryPolicy) {
        retryPolicy =
            RetryPolicy::GetGrpcDefaultRetryPolicy(auth.getAuthType(), orvik::exponential_retry_seconds, std::nullopt);
    }
    RetryManager manager(retryPolicy);
    // The abort cuts a back-off under way short, as it ends an attempt under way.
    const AbortWatch endBackOff([&manager] { manager.stopWaits(); });
    const std::string transactionId =
        orvik::util::sprintf("%u", orvik::randomNum<unsigned int>(1, std::numeric_limits<unsigned int>::max()));
    const uint64_t podShutdownMaxSeconds = podShutdownMaxRetrySeconds();
    uint64_t podShutdownWaited = 0;

    for (int attempt = 0;; ++attempt) {
        throwIfAborted();
        const std::unique_ptr<grpc::ClientContext> context = header.createClientContext(auth);
        try {
            context->AddMetadata("perennial_transaction_id", transactionId);
            context->AddMetadata("perennial_retry_count", std::to_string(attempt));
            runAbortable(*context, [&] { execFunc(attempt, context.get()); });
            return;
        } catch (const orvik::exception::server::PodShutdown&) {
            if (podShutdownWaited >= podShutdownMaxSeconds) {
                throw;
            }
            const unsigned int seconds = retryPolicy->getSleepTime(static_cast<unsigned int>(attempt));
            manager.backOff(seconds);
            podShutdownWaited += seconds;
        } catch (const orvik::exception::Exception& e) {
            // Nothing is tried again after the stop, and the call it cut was logged where it was cut.
            if (isAborted()) {
                throw;
            }
            ORVIK_LOG_ERROR("transfer failed, traceId[%s], exception[%s], grpc status[%s] [%s], retry[%lu] "
                            "maxRetry[%lu] authinfo[%s]",
                            traceIdText(*context).c_str(), e.getExceptionName().c_str(),
                            toStatusCodeString(e.getGrpcStatusCode()).c_str(), e.what(),
                            manager.getExceptionRetryTimes(e), manager.getExceptionMaxRetry(e),
                            auth.debugStr().c_str());
            manager.exec(e);
            podShutdownWaited = 0;
        } catch (const std::exception& x) {
            ORVIK_THROW(orvik::exception::Exception,
                        "transfer failed, traceId[%s], std::exception, [%s], retry[%d] authinfo[%s]",
                        traceIdText(*context).c_str(), x.what(), attempt, auth.debugStr().c_str());
        } catch (...) {
            ORVIK_THROW(orvik::exception::Exception,
                        "transfer failed, traceId[%s], unkown exception, retry[%d] authinfo[%s]",
                        traceIdText(*context).c_str(), attempt, auth.debugStr().c_str());
        }
    }
}

void ovxServiceRetryDecorator(const Header& header, RetryBody execFunc, std::shared_ptr<RetryPolicy> retryPolicy)
{
    if (!retryPolicy) {
        retryPolicy = RetryPolicy::GetGrpcFixedTimesRetryPolicy(OvxDefaultMaxRetry, orvik::exponential_retry_seconds,
                                                                std::nullopt);
    }
    RetryManager manager(retryPolicy);
    const AbortWatch endBackOff([&manager] { manager.stopWaits(); });
    for (int attempt = 0;; ++attempt) {
        throwIfAborted();
        try {
            const std::unique_ptr<grpc::ClientContext> context = header.createClientContext();
            runAbortable(*context, [&] { execFunc(attempt, context.get()); });
            return;
        } catch (const orvik::exception::Exception& e) {
            if (isAborted()) {
                throw;
            }
            ORVIK_LOG_ERROR("transfer failed, exception[%s], grpc status[%s] [%s], retry[%lu] maxRetry[%lu]",
                            e.getExceptionName().c_str(), toStatusCodeString(e.getGrpcStatusCode()).c_str(), e.what(),
                            manager.getExceptionRetryTimes(e), manager.getExceptionMaxRetry(e));
            manager.exec(e);
        } catch (const std::exception& x) {
            ORVIK_THROW(orvik::exception::Exception, "transfer failed, std::exception, [%s], retry[%d]", x.what(),
                        attempt);
        } catch (...) {
            ORVIK_THROW(orvik::exception::Exception, "transfer failed, unkown exception, retry[%d]", attempt);
        }
    }
}

} // namespace orvik::Grpc
