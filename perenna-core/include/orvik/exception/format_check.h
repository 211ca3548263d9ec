// Compile-time check of a throw site's printf format against its arguments.
#pragma once

namespace orvik::exception::detail {

// Declared only: named in an unevaluated operand so that the compiler checks a throw site's
// printf format against its arguments, which are still evaluated once, by the throw itself.
[[gnu::format(printf, 1, 2)]] int checkedFormat(const char* format, ...);

} // namespace orvik::exception::detail

// A void expression that fails the build (-Werror=format) when the arguments do not match the format.
#define ORVIK_CHECK_FORMAT(format, ...)                                                                                \
    static_cast<void>(sizeof(::orvik::exception::detail::checkedFormat(format __VA_OPT__(, ) __VA_ARGS__)))
