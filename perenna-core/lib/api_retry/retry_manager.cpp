/*
 * Turns a caught failure into either another attempt or a rethrow. exec compares the failures
 * already counted for the exception's class with the policy's allowance, waits in the policy's
 * group, then raises the count. The counts live as long as the manager, so a success in between
 * does not reset them.
 */
#include "api_retry/retry_manager.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <typeinfo>
#include <utility>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"

namespace orvik {

RetryManager::RetryManager(std::shared_ptr<RetryPolicy> policy) : _retryPolicy(std::move(policy))
{
    if (!_retryPolicy) {
        ORVIK_THROW(orvik::exception::Exception, "RetryPolicy is nullptr");
    }
    _retryWaiter = std::make_unique<RetryWaiter>(_retryPolicy->getGroupId());
}

uint64_t RetryManager::getExceptionRetryTimes(const orvik::exception::Exception& e) const
{
    // typeid sees the object's dynamic type, so a derived class has its own count, apart from its
    // base's.
    const auto found = _retryTimesMap.find(std::type_index(typeid(e)));
    return found == _retryTimesMap.end() ? 0 : found->second;
}

uint64_t RetryManager::getExceptionMaxRetry(const orvik::exception::Exception& e) const
{
    return _retryPolicy->getExceptionMaxRetry(e);
}

void RetryManager::exec(const orvik::exception::Exception& e)
{
    const uint64_t retryTimes = getExceptionRetryTimes(e);
    if (retryTimes >= getExceptionMaxRetry(e)) {
        _throwCurrentException();
    }
    // The count is still the old one here: the first back-off is computed from 0, and a cancelled
    // wait adds nothing.
    backOff(_retryPolicy->getSleepTime(static_cast<unsigned int>(retryTimes)));
    _updateRetryTimes(e);
}

void RetryManager::backOff(uint64_t seconds)
{
    const auto milliseconds =
        static_cast<unsigned int>(std::min<uint64_t>(seconds * 1000, std::numeric_limits<unsigned int>::max()));
    if (_retryWaiter->waitFor(milliseconds)) {
        ORVIK_THROW(orvik::exception::Cancel, "Retry wait is canceled");
    }
}

void RetryManager::_throwCurrentException()
{
    // Rethrowing the pointer keeps the exception's full type; throwing the base reference would
    // slice it.
    if (std::exception_ptr current = std::current_exception()) {
        std::rethrow_exception(current);
    }
    ORVIK_THROW(orvik::exception::Exception, "Retry times exceed max retry but no current exception");
}

void RetryManager::_updateRetryTimes(const orvik::exception::Exception& e)
{
    ++_retryTimesMap[std::type_index(typeid(e))];
}

} // namespace orvik
