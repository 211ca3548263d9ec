#include "owner-scratch-dir.h"

#include <agent-backup-utils/utils/exception.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace dbproxy {

std::optional<uid_t> instanceOwner()
{
    const char* home = std::getenv("ORACLE_HOME");
    struct stat status {};
    if (home == nullptr || *home == '\0' || ::stat(home, &status) != 0) {
        return std::nullopt;
    }
    return status.st_uid;
}

OwnerScratchDir::OwnerScratchDir()
{
    // mkdtemp makes it 0700, of the proxy's user.
    char directory[] = "/tmp/KRN_pfile.XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        throw agentbackuputils::exception::InternalError("create dir failed: %s", std::strerror(errno));
    }
    const std::optional<uid_t> owner = instanceOwner();
    if (owner && *owner != ::geteuid() && ::chown(directory, *owner, static_cast<gid_t>(-1)) != 0) {
        const int error = errno;
        ::rmdir(directory);
        throw agentbackuputils::exception::InternalError("create dir failed: %s", std::strerror(error));
    }
    _path = directory;
}

OwnerScratchDir::~OwnerScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
}

} // namespace dbproxy
