#pragma once

#include <functional>
#include <memory>

#include "orvik/api_retry/retry_policy.h"

namespace orvik {

// Calls execFunc with the attempt index (0 first) until it returns. Error-model failures are
// retried as the policy allows, after its back-off; the last one propagates unchanged. Any other
// exception ends the call at once as a base Exception.
void transferRetryDecorator(const std::function<void(int)>& execFunc, std::shared_ptr<RetryPolicy> retryPolicy);

} // namespace orvik
