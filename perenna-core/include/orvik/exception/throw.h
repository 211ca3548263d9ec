// Macros that throw an exception class with the standard message prefix.
#pragma once

#include <unistd.h>

#include "orvik/exception/exception"
#include "orvik/exception/format_check.h"

// Throw-site helpers that follow the two message conventions:
//   "[pid]file:line text" for formatted errors, "file:line(pid) text, errno=[n/text]" for errno errors.
// The site's own format and arguments are checked at compile time; the prefix is fixed here.
#define ORVIK_THROW(ExceptionClass, format, ...)                                                                       \
    (ORVIK_CHECK_FORMAT(format __VA_OPT__(, ) __VA_ARGS__),                                                            \
     throw ExceptionClass("[%u]%s:%d " format, static_cast<unsigned>(::getpid()), __FILE__,                            \
                          __LINE__ __VA_OPT__(, ) __VA_ARGS__))

#define ORVIK_THROW_ERRNO(format, ...)                                                                                 \
    (ORVIK_CHECK_FORMAT(format __VA_OPT__(, ) __VA_ARGS__),                                                            \
     ::orvik::exception::throwErrnoError("%s:%d(%u) " format, __FILE__, __LINE__,                                      \
                                         static_cast<unsigned>(::getpid()) __VA_OPT__(, ) __VA_ARGS__))

#define ORVIK_THROW_ERRNO_VALUE(errnoValue, format, ...)                                                               \
    (ORVIK_CHECK_FORMAT(format __VA_OPT__(, ) __VA_ARGS__),                                                            \
     ::orvik::exception::throwErrnoError((errnoValue), "%s:%d(%u) " format, __FILE__, __LINE__,                        \
                                         static_cast<unsigned>(::getpid()) __VA_OPT__(, ) __VA_ARGS__))
