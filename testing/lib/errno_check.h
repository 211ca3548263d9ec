// The check of a system call's result that the test helpers share.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace palisor::testing {

// Throws std::system_error for errno, its text "<what>: <reason>", unless `ok`.
inline void checkErrno(bool ok, const std::string& what)
{
    if (!ok) {
        throw std::system_error(errno, std::generic_category(), what);
    }
}

} // namespace palisor::testing
