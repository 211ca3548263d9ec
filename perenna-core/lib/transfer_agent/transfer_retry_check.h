// Whether a failure of a remote call is final, counted per exact exception class.
#pragma once

#include <cstdint>
#include <map>
#include <typeindex>

#include "orvik/exception/exception"

namespace orvik {

using RetryTimesMap = std::map<std::type_index, uint64_t>;

uint64_t getExceptionRetryTimes(const RetryTimesMap& retryTimesMap, const exception::Exception& e);
void updateExceptionRetryTimes(RetryTimesMap& retryTimesMap, const exception::Exception& e);

// Both count e and then return when a retry may follow, or rethrow the exception being handled:
// call them only inside the handler that caught e.
void transferRetryCheck(const exception::Exception& e, RetryTimesMap& retryTimesMap);
// The same; network code 404 is final as well.
void vyreServiceRetryCheck(const exception::Exception& e, RetryTimesMap& retryTimesMap);

} // namespace orvik
