#include "os/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "orvik/exception/throw.h"

namespace orvik::os {

uid_t resolveUserToUid(const std::string& username)
{
    // The reentrant lookup: the plain one returns a record shared by all threads.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwnam_r(username.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || found == nullptr) {
        ORVIK_THROW(orvik::exception::NotFound, "no user found for [%s]", username.c_str());
    }
    return found->pw_uid;
}

} // namespace orvik::os
