#include "orvik/log_trace.h"

#include <optional>

#include "orvik/env.h"

namespace orvik {

namespace {

// No value until the thread first asks; then final until setLogTrace replaces it.
thread_local std::optional<std::string> LogTrace;

} // namespace

std::string formatLogTrace(const std::string& account, const std::string& traceId)
{
    return account + "," + traceId;
}

void setLogTrace(const std::string& account, const std::string& traceId)
{
    LogTrace = formatLogTrace(account, traceId);
}

std::string getLogTrace()
{
    if (!LogTrace.has_value()) {
        LogTrace = process::getOptionalEnv(LogTraceEnv).value_or(std::string());
    }
    if (LogTrace->empty()) {
        return {};
    }
    return "{" + *LogTrace + "}";
}

} // namespace orvik
