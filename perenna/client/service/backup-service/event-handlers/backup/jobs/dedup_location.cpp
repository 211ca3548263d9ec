#include "dedup_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent-backup-utils/platform/linux/fs/unique-fd.h"
#include "perenna-client/utility.h"

namespace {
constexpr mode_t kPrivateDirMode = 0700;
} // namespace

bool prepareDedupLocation(const std::string& dir)
{
    if (Utility::createDirectories(dir, kPrivateDirMode) != 0) {
        return false;
    }
    // O_NOFOLLOW refuses a link in the last component; the checks run on what was opened.
    const agentbackuputils::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        return false;
    }
    return (st.st_mode & 07777) == kPrivateDirMode || ::fchmod(fd.get(), kPrivateDirMode) == 0;
}
