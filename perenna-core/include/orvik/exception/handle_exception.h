// The catch-all handler that logs the exception in flight and maybe rethrows it.
#pragma once

#include <string>

namespace orvik::exception {

enum class HandleType : int {
    Rethrow = 0, // log at error level, then rethrow the exception in flight
    Ignore = 1,  // log at warning level, then return
};

// The catch-all of catch (...) blocks and destructors: logs the exception in flight by kind and
// rethrows the same object under Rethrow. Without an exception in flight it logs an error and
// returns.
void handleException(HandleType type, const std::string& context);

} // namespace orvik::exception
