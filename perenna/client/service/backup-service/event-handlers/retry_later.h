// How a handler has its event run again later: it throws Vyre::Agent::RetryEventLater, and the async worker puts the
// event back for the shortest wait, 3 s, or for the longer one the exception names.
#pragma once

#include <string>

#include "perenna-client/protocol/errors.h"

namespace RetryLater {

inline constexpr int kShortestWaitSeconds = 3;

// The exception that asks for `seconds`, with `reason` as its message.
Vyre::Agent::RetryEventLater after(int seconds, const std::string& reason);
// The wait the exception asks for, never below the shortest.
int waitOf(const Vyre::Agent::RetryEventLater& error);

} // namespace RetryLater
