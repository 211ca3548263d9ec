#pragma once

#include <cstdarg>
#include <string>

namespace agentbackuputils::detail {

// vsnprintf into a string of any length; empty on a formatting error.
std::string formatV(const char* fmt, va_list args);

} // namespace agentbackuputils::detail
