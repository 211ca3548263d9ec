// printf-style formatting into a string.
#pragma once

#include <string>

namespace orvik::util {

// printf-style formatting into a string of any length.
std::string sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace orvik::util
