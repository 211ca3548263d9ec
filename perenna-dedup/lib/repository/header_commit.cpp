/*
 * Replaces the header of a record file and undoes the replacement if writing or syncing it fails.
 */
#include "header_commit.h"

#include <unistd.h>

#include <cerrno>

#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/os/unix_io.h"

namespace DedupEngine {

namespace {

// Runs while another error is being handled, so its own failures are logged and the caller still
// gets the original one. Without a previous header there is nothing to go back to, and the file is
// removed.
void restore(const orvik::ScopedFd& fd, const std::optional<std::string_view>& previous) noexcept
{
    const char* path = fd.getPath().c_str();
    if (!previous) {
        if (orvik::os::unlink(path) != 0) {
            ORVIK_LOG_ERROR("failed to remove [%s] after its first header failed, errno[%d]", path, errno);
        }
        return;
    }
    try {
        orvik::os::pwriteAdv(fd.get(), previous->data(), previous->size(), 0);
    } catch (const orvik::exception::Exception& e) {
        ORVIK_LOG_ERROR("failed to restore the committed header of [%s]: %s", path, e.what());
    }
}

} // namespace

void commitHeader(const orvik::ScopedFd& fd, const std::optional<std::string_view>& previous, std::string_view next,
                  bool durable)
{
    // A failure of this first sync needs no restore, because the old header is still untouched.
    if (durable) {
        fd.fsync();
    }
    try {
        fd.pwrite(next.data(), next.size(), 0);
        if (durable) {
            fd.fsync();
        }
    } catch (...) {
        restore(fd, previous);
        throw;
    }
}

} // namespace DedupEngine
