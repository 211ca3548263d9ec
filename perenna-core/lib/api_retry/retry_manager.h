#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <typeindex>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/api_retry/retry_wait_stopper.h"

namespace orvik {

// Decides the failures of one call against its policy: counts them per exact exception class and
// waits in the policy's group between attempts. Owned by one call on one thread.
class RetryManager {
public:
    // Exception "RetryPolicy is nullptr" for a null policy.
    explicit RetryManager(std::shared_ptr<RetryPolicy> policy);

    uint64_t getExceptionRetryTimes(const orvik::exception::Exception& e) const;
    uint64_t getExceptionMaxRetry(const orvik::exception::Exception& e) const;

    // Call inside the catch block of e. Rethrows e when its allowance is spent, throws Cancel
    // "Retry wait is canceled" when a stopper cut the back-off short, and otherwise returns after
    // the back-off for the next attempt.
    void exec(const orvik::exception::Exception& e);
    // The back-off of `seconds` in the policy's group; Cancel "Retry wait is canceled" when it was cut short.
    void backOff(uint64_t seconds);
    // Cuts the back-off under way, and every later one, short; from any thread.
    void stopWaits() { _retryWaiter->stop(); }

private:
    [[noreturn]] static void _throwCurrentException();
    void _updateRetryTimes(const orvik::exception::Exception& e);

    std::shared_ptr<RetryPolicy> _retryPolicy;
    std::map<std::type_index, uint64_t> _retryTimesMap;
    std::unique_ptr<RetryWaiter> _retryWaiter;
};

} // namespace orvik
