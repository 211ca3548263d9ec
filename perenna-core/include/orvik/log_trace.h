// The per-thread trace text (account and trace id) that log lines carry.
#pragma once

#include <string>

namespace orvik {

// Environment variable that gives every thread its initial trace text.
inline constexpr const char* LogTraceEnv = "PERENNA_LOG_TRACE";

// "<account>,<traceId>"
std::string formatLogTrace(const std::string& account, const std::string& traceId);

// Replaces the calling thread's trace; other threads keep theirs.
void setLogTrace(const std::string& account, const std::string& traceId);

// The calling thread's trace as "{text}", or empty when it has none. The environment is read
// at the thread's first call only.
std::string getLogTrace();

} // namespace orvik
