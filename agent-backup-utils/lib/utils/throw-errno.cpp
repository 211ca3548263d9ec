/*
 * Builds an error text from a printf-style message and an errno value, then throws the exception
 * class chosen for that value, with the code stored in it.
 */
#include <agent-backup-utils/utils/exception.h>

#include "format.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace agentbackuputils::exception {

void throwErrnoError(int errnoIn, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string message = detail::formatV(fmt, args);
    va_end(args);
    char text[256];
    // For ENOENT this appends ", errno=[2/No such file or directory]". The char* that strerror_r
    // returns is printed because it need not point into text.
    message += sprintf(", errno=[%d/%s]", errnoIn, ::strerror_r(errnoIn, text, sizeof text));
    // Each case throws its own class, so that handlers catch the exact type.
    switch (errnoIn) {
    case ENOENT: {
        // The message goes through "%s" so that a percent sign in it is not read as a format.
        FileNotExist error("%s", message.c_str());
        error._setErrorCode(errnoIn);
        throw error;
    }
    case ECHILD: {
        NotFound error("%s", message.c_str());
        error._setErrorCode(errnoIn);
        throw error;
    }
    case ENOSPC: {
        NoSpace error("%s", message.c_str());
        error._setErrorCode(errnoIn);
        throw error;
    }
    default: {
        Exception error("%s", message.c_str());
        error._setErrorCode(errnoIn);
        throw error;
    }
    }
}

} // namespace agentbackuputils::exception
