#include "header_commit.h"

#include <unistd.h>

#include <cerrno>

#include "orvik/logger.h"

namespace DedupEngine {

namespace {

void restore(const orvik::ScopedFd& fd, const std::optional<std::string_view>& previous) noexcept
{
    const char* path = fd.getPath().c_str();
    if (!previous) {
        if (::unlink(path) != 0) {
            ORVIK_LOG_ERROR("failed to remove [%s] after its first header failed, errno[%d]", path, errno);
        }
        return;
    }
    if (::pwrite(fd.get(), previous->data(), previous->size(), 0) != static_cast<ssize_t>(previous->size())) {
        ORVIK_LOG_ERROR("failed to restore the committed header of [%s], errno[%d]", path, errno);
    }
}

} // namespace

void commitHeader(const orvik::ScopedFd& fd, const std::optional<std::string_view>& previous, std::string_view next,
                  bool durable)
{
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
