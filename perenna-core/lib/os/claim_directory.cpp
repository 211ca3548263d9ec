#include "orvik/os/claim_directory.h"

#include <cerrno>
#include <optional>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fixed_name.h"

namespace orvik::os {

void claimDirectoryOrThrow(const Path& name, mode_t mode, uid_t alsoTrusted, const char* failure,
                           const RefusalText& refusal)
{
    const std::optional<FixedNameClaim> claim = claimDirectory(name.str(), mode, alsoTrusted);
    if (!claim) {
        const int error = errno;
        if (error == EBUSY) {
            ORVIK_THROW(orvik::exception::NoPerm, "%s[%s]: %s", failure, name.c_str(),
                        claimFailureReason(error).c_str());
        }
        struct stat held {};
        if (::lstat(name.c_str(), &held) == 0 && !isSafeDirectory(held, alsoTrusted)) {
            ORVIK_THROW(orvik::exception::NoPerm, "%s", refusal(held).c_str());
        }
        ORVIK_THROW_ERRNO_VALUE(error, "%s[%s]", failure, name.c_str());
    }
    if (claim->displaced.st_mode != 0) {
        ORVIK_LOG_WARNING("%s: moved aside to [%s]", refusal(claim->displaced).c_str(), claim->aside.c_str());
    }
}

} // namespace orvik::os
