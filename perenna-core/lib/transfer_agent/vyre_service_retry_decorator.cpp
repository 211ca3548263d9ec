#include "transfer_agent/vyre_service_retry_decorator.h"

#include <algorithm>
#include <string>

#include "grpc/abort_watch.h"
#include "orvik/env.h"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/fmt/text.h"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/logger.h"
#include "orvik/random.h"
#include "orvik/util/sprintf.h"
#include "orvik/utility"
#include "transfer_agent/transfer_retry_check.h"

namespace orvik {
namespace {

void stampAttempt(RestClient::Request& req, int attempt)
{
    req.headers[RetryCountHeader] = util::sprintf("%u", static_cast<unsigned>(attempt));
}

void stampTransaction(RestClient::Request& req)
{
    req.headers[TransactionIdHeader] = util::sprintf("%u", randomNum<unsigned int>(1, 4294967295U));
}

// The pause the server asked for, when it did, bounded so that an answer cannot park the caller.
unsigned serverPause(const exception::Exception& e, unsigned fallback)
{
    const Json::Value params = e.getErrorParams();
    if (!params.isObject() || !params.isMember("retry_sleep_time")) {
        return fallback;
    }
    return std::min(fmt::as_uint(params, "retry_sleep_time"), MaxServerRetrySleepSeconds);
}

// The process's abort of its server calls cuts the pause short.
void pauseBetweenTries(unsigned seconds)
{
    Grpc::pauseUnlessAborted(seconds * 1000U);
}

} // namespace

void vyreServiceRetryDecorator(RestClient::Request& req, VyreServiceExecFunc execFunc, int retryCount)
{
    RetryTimesMap retryTimes;
    stampTransaction(req);
    const uint64_t budget =
        static_cast<uint64_t>(fmt::to_int(process::getOptionalEnv(PodShutdownMaxRetrySecondsEnvKey).value_or("1800")));
    uint64_t podShutdownSlept = 0;
    for (int attempt = 0;; ++attempt) {
        stampAttempt(req, attempt);
        try {
            execFunc(attempt, req);
            return;
        } catch (const exception::server::PodShutdown&) {
            if (podShutdownSlept >= budget) {
                throw;
            }
            const unsigned pause = exponential_retry_seconds(static_cast<unsigned>(attempt));
            pauseBetweenTries(pause);
            podShutdownSlept += pause;
        } catch (const exception::Exception& e) {
            // Nothing is tried again after the stop, and the request it cut was logged where it was cut.
            if (Grpc::isAborted()) {
                throw;
            }
            ORVIK_LOG_ERROR("transfer failed, exception[%s], http status/curl[%d] [%s], retry[%d] maxRetry[%d]",
                            e.getExceptionName().c_str(), e.getNetworkCode(), e.what(), attempt, retryCount);
            vyreServiceRetryCheck(e, retryTimes);
            if (attempt >= retryCount) {
                throw;
            }
            pauseBetweenTries(exponential_retry_seconds(static_cast<unsigned>(attempt)));
            podShutdownSlept = 0;
        } catch (const std::exception& x) {
            ORVIK_THROW(exception::Exception, "transfer failed, unkown exception, [%s], retry[%d]", x.what(), attempt);
        } catch (...) {
            ORVIK_THROW(exception::Exception, "transfer failed, unkown exception, retry[%d]", attempt);
        }
    }
}

void vyreServiceRetryByErrorParamsDecorator(RestClient::Request& req, VyreServiceExecFunc execFunc, int retryCount)
{
    RetryTimesMap retryTimes;
    stampTransaction(req);
    for (int attempt = 0;; ++attempt) {
        stampAttempt(req, attempt);
        try {
            execFunc(attempt, req);
            return;
        } catch (const exception::Exception& e) {
            if (Grpc::isAborted()) {
                throw;
            }
            ORVIK_LOG_ERROR("tranfer failed, exception[%s], http status/curl[%d] [%s], retry[%d]",
                            e.getExceptionName().c_str(), e.getNetworkCode(), e.what(), attempt);
            vyreServiceRetryCheck(e, retryTimes);
            if (attempt >= retryCount) {
                throw;
            }
            const unsigned pause = serverPause(e, exponential_retry_seconds(static_cast<unsigned>(attempt)));
            if (pause > 0) {
                pauseBetweenTries(pause);
            }
        } catch (const std::exception& x) {
            ORVIK_THROW(exception::Exception, "transfer failed, unkown exception, [%s], retry[%d]", x.what(), attempt);
        } catch (...) {
            ORVIK_THROW(exception::Exception, "transfer failed, unkown exception, retry[%d]", attempt);
        }
    }
}

void pollingRetryDecorator(std::function<bool(int)> pollingFunc, int retryCount)
{
    for (int attempt = 0; attempt < retryCount; ++attempt) {
        if (pollingFunc(attempt)) {
            return;
        }
        ORVIK_LOG_INFO("polling failed, retry[%d] retryCount[%d]", attempt, retryCount);
        pauseBetweenTries(exponential_retry_seconds(static_cast<unsigned>(attempt)));
    }
    ORVIK_THROW(exception::Timeout, "polling too many time maxRetry[%d]", retryCount);
}

} // namespace orvik
