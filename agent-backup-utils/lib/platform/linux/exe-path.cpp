/*
 * Finds the running program's path from the `/proc/self/exe` link; `readlink` adds no terminating
 * null, so the string is built from the returned length.
 */
#include <agent-backup-utils/platform/process-util.h>
#include <agent-backup-utils/utils/exception.h>

#include <unistd.h>

namespace agentbackuputils {

std::string getExePath()
{
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length < 0) {
        throw exception::InternalError("readlink failed");
    }
    return std::string(buffer, static_cast<size_t>(length));
}

} // namespace agentbackuputils
