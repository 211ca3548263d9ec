// Force-included by scripts/check-thread-safety only: Debian's clang lacks __builtin_source_location, so the
// standard library declares no std::source_location for it. The analysis only parses; nothing is built with this.
#pragma once

#include <cstdint>
#include <source_location>

#if !__has_builtin(__builtin_source_location)
namespace std {
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             uint_least32_t line = __builtin_LINE()) noexcept
    {
        source_location where;
        where._file = file;
        where._function = function;
        where._line = line;
        return where;
    }
    constexpr uint_least32_t line() const noexcept { return _line; }
    constexpr uint_least32_t column() const noexcept { return 0; }
    constexpr const char* file_name() const noexcept { return _file; }
    constexpr const char* function_name() const noexcept { return _function; }

    const char* _file = "";
    const char* _function = "";
    uint_least32_t _line = 0;
};
} // namespace std
#endif
