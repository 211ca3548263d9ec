// Throwing the exception class that an errno value maps to.
#pragma once

#include <cerrno>
#include <string>
#include <utility>

#include "orvik/util/sprintf.h"

namespace orvik::exception {

namespace detail {

// ", errno=[<n>/<system text>]"; the text is taken now, before anything else can change errno.
std::string errnoSuffix(int errnoValue);

template <typename Error> [[noreturn]] void throwErrnoAs(int errnoValue, const std::string& siteMessage)
{
    const std::string message = siteMessage + errnoSuffix(errnoValue);
    throw Error(errnoValue, "%s", message.c_str());
}

} // namespace detail

// Throws the class the errno value maps to; the message is the site's text followed by
// ", errno=[<n>/<text>]" and the error code is the errno value.
template <typename... Args> [[noreturn]] void throwErrnoError(int errnoValue, const char* format, Args&&... args)
{
    const std::string site = whatMessage(format, std::forward<Args>(args)...);
    switch (errnoValue) {
    case EPERM:
    case EACCES:
        detail::throwErrnoAs<NoPerm>(errnoValue, site);
    case ENOENT:
        detail::throwErrnoAs<FileNotExist>(errnoValue, site);
    case EIO:
        detail::throwErrnoAs<IOError>(errnoValue, site);
    case ENXIO:
        detail::throwErrnoAs<NoSuchAddress>(errnoValue, site);
    case ECHILD:
        detail::throwErrnoAs<NotFound>(errnoValue, site);
    case EAGAIN:
        detail::throwErrnoAs<Locked>(errnoValue, site);
    case EBUSY:
        detail::throwErrnoAs<ResourceBusy>(errnoValue, site);
    case EEXIST:
        detail::throwErrnoAs<FileExist>(errnoValue, site);
    case ENOTDIR:
        detail::throwErrnoAs<NotDir>(errnoValue, site);
    case ENOSPC:
        detail::throwErrnoAs<NoSpace>(errnoValue, site);
    case EROFS:
        detail::throwErrnoAs<FsReadonly>(errnoValue, site);
    case EPIPE:
    case ECONNRESET:
    case ECONNREFUSED:
        detail::throwErrnoAs<Disconnect>(errnoValue, site);
    case EDQUOT:
        detail::throwErrnoAs<NoQuota>(errnoValue, site);
    default:
        detail::throwErrnoAs<Exception>(errnoValue, site);
    }
}

template <typename... Args> [[noreturn]] void throwErrnoError(const char* format, Args&&... args)
{
    const int errnoValue = errno;
    throwErrnoError(errnoValue, format, std::forward<Args>(args)...);
}

} // namespace orvik::exception
