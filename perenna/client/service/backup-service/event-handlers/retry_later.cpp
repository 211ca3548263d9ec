/*
 * The wait travels inside the exception: after() stores it in the error parameters under one key,
 * and waitOf() reads it back from there.
 */
#include "event-handlers/retry_later.h"

#include <json/value.h>

#include <algorithm>

namespace RetryLater {

namespace {

constexpr const char* kWaitParam = "wait_seconds";

} // namespace

Vyre::Agent::RetryEventLater after(int seconds, const std::string& reason)
{
    Json::Value params(Json::objectValue);
    params[kWaitParam] = seconds;
    // The reason goes through "%s", so a percent sign in it is not taken for a format.
    return Vyre::Agent::RetryEventLater(params, "%s", reason.c_str());
}

int waitOf(const Vyre::Agent::RetryEventLater& error)
{
    const Json::Value wait = error.getErrorParams()[kWaitParam];
    // A request for 1 s gives 3 and one for 10 s gives 10; a missing or non-integer value gives 3.
    return wait.isInt() ? std::max(wait.asInt(), kShortestWaitSeconds) : kShortestWaitSeconds;
}

} // namespace RetryLater
