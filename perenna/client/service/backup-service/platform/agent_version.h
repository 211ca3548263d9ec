// The agent's own version and the oldest management server it works with, as the server requests carry them.
#pragma once

inline constexpr const char* kAgentVersion = "2.1.0-0818";
// The build part of the version, compared as a decimal number.
inline constexpr const char* kAgentBuildNumber = "0818";
inline constexpr const char* kMinServerVersion = "0210";
