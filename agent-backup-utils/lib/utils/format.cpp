#include "format.h"

#include <cstdio>

namespace agentbackuputils::detail {

std::string formatV(const char* fmt, va_list args)
{
    // Most messages fit the small buffer and need one pass only.
    char small[128] = {};
    va_list first;
    va_copy(first, args);
    const int length = std::vsnprintf(small, sizeof(small), fmt, first);
    va_end(first);
    if (length < 0) {
        return {};
    }
    if (static_cast<size_t>(length) < sizeof(small)) {
        return std::string(small, static_cast<size_t>(length));
    }

    std::string text(static_cast<size_t>(length) + 1, '\0');
    va_list second;
    va_copy(second, args);
    const int written = std::vsnprintf(text.data(), text.size(), fmt, second);
    va_end(second);
    text.resize(written < 0 ? 0 : static_cast<size_t>(written));
    return text;
}

} // namespace agentbackuputils::detail
