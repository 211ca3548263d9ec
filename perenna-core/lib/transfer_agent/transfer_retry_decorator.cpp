#include "transfer_agent/transfer_retry_decorator.h"

#include <utility>

#include "api_retry/retry_manager.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"

namespace orvik {

void transferRetryDecorator(const std::function<void(int)>& execFunc, std::shared_ptr<RetryPolicy> retryPolicy)
{
    RetryManager manager(std::move(retryPolicy));
    for (int attempt = 0;; ++attempt) {
        try {
            execFunc(attempt);
            return;
        } catch (const orvik::exception::Exception& e) {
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
