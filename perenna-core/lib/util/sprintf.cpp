/*
 * Formats printf-style arguments into a std::string, going to the heap for a second pass only when
 * the stack buffer is too small.
 */
#include "orvik/util/sprintf.h"

#include <cstdarg>
#include <cstdio>

namespace orvik::util {
namespace {

std::string vsprintf(const char* fmt, va_list ap)
{
    // One pass into the stack buffer covers the common short message.
    char buffer[128] = {};
    va_list first;
    // A va_list can be walked only once, so each pass consumes its own copy.
    va_copy(first, ap);
    const int length = std::vsnprintf(buffer, sizeof buffer, fmt, first);
    va_end(first);
    if (length < 0) {
        return {};
    }
    // The length excludes the terminator: 127 characters fit, 128 need the second pass.
    if (static_cast<size_t>(length) < sizeof buffer) {
        return std::string(buffer, static_cast<size_t>(length));
    }
    std::string result(static_cast<size_t>(length) + 1, '\0');
    va_list second;
    va_copy(second, ap);
    const int written = std::vsnprintf(result.data(), result.size(), fmt, second);
    va_end(second);
    // Drops the extra byte that held the terminator.
    result.resize(written < 0 ? 0 : static_cast<size_t>(written));
    return result;
}

} // namespace

std::string sprintf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string result = vsprintf(fmt, ap);
    va_end(ap);
    return result;
}

} // namespace orvik::util
