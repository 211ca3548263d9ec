#include "transfer_agent/transfer_retry_decorator.h"

#include <utility>

#include "api_retry/retry_manager.h"
#include "grpc/abort_watch.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"

namespace orvik {

void transferRetryDecorator(const std::function<void(int)>& execFunc, std::shared_ptr<RetryPolicy> retryPolicy)
{
    RetryManager manager(std::move(retryPolicy));
    // The process's abort of its server calls cuts a back-off under way short, as it ends a request under way.
    const Grpc::AbortWatch endBackOff([&manager] { manager.stopWaits(); });
    for (int attempt = 0;; ++attempt) {
        try {
            execFunc(attempt);
            return;
        } catch (const orvik::exception::Exception& e) {
            // Nothing is tried again after the stop, and the request it cut was logged where it was cut.
            if (Grpc::isAborted()) {
                throw;
            }
            ORVIK_LOG_ERROR("transfer failed, exception[%s], http status/curl[%d] [%s], retry[%lu] maxRetry[%lu]",
                            e.getExceptionName().c_str(), e.getNetworkCode(), e.what(),
                            manager.getExceptionRetryTimes(e), manager.getExceptionMaxRetry(e));
            manager.exec(e);
        } catch (const std::exception& x) {
            ORVIK_THROW(orvik::exception::Exception, "transfer failed, std::exception, [%s], retry[%d]", x.what(),
                        attempt);
        } catch (...) {
            ORVIK_THROW(orvik::exception::Exception, "transfer failed, unknown exception, retry[%d]", attempt);
        }
    }
}

} // namespace orvik
