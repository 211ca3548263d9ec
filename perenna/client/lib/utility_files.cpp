#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "agent-backup-utils/platform/linux/fs/unique-fd.h"
#include "orvik/exception/exception"
#include "orvik/os/fs_util.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/file-op.h"
#include "perenna-client/utility.h"

namespace Utility {

namespace {

constexpr const char* kLog = "utility_debug";
constexpr size_t kCopyBufferSize = 32 * 1024 * 1024;
// The copies are of databases that hold credentials.
constexpr mode_t kCopyMode = 0600;

int copyContent(int in, int out)
{
    const std::unique_ptr<char, void (*)(void*)> buffer(static_cast<char*>(std::malloc(kCopyBufferSize)), &std::free);
    if (!buffer) {
        PERENNA_LOG_ERROR(kLog, "FSCopy: malloc(%d): %s (%d)\n", static_cast<int>(kCopyBufferSize),
                          std::strerror(ENOMEM), ENOMEM);
        return -1;
    }
    for (;;) {
        size_t count = 0;
        try {
            count = orvik::os::readAdv(in, buffer.get(), kCopyBufferSize);
        } catch (const orvik::exception::Exception& error) {
            PERENNA_LOG_ERROR(kLog, "CopyFile: read: %s (%d)\n", std::strerror(error.getErrorCode()),
                              error.getErrorCode());
            return -1;
        }
        if (count == 0) {
            return 0;
        }
        try {
            orvik::os::writeAdv(out, buffer.get(), count);
        } catch (const orvik::exception::Exception& error) {
            const int code = error.getErrorCode();
            PERENNA_LOG_ERROR(kLog, "CopyFile: write: %s (%d)\n", std::strerror(code), code);
            return code == ENOSPC || code == EDQUOT ? -2 : -1;
        }
    }
}

} // namespace

int createDirectories(const std::string& path, mode_t mode)
{
    if (path.empty()) {
        return 0;
    }
    // Each component gets its mode set exactly; the process umask, shared with every thread, stays as it is.
    return FSMKPath(path, nullptr, false, static_cast<int>(mode)) == 0 ? 0 : -1;
}

int copyFile(const std::string& source, const std::string& target, mode_t /*mode*/)
{
    const agentbackuputils::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        PERENNA_LOG_ERROR(kLog, "CopyFile: open(%s): %s (%d)\n", source.c_str(), std::strerror(errno), errno);
        return -1;
    }
    const agentbackuputils::UniqueFd out(
        orvik::os::openOwnRegularFile(orvik::Path(target), O_WRONLY | O_TRUNC, kCopyMode));
    if (!out) {
        PERENNA_LOG_ERROR(kLog, "CopyFile: open(%s): %s (%d)\n", target.c_str(), std::strerror(errno), errno);
        return -1;
    }
    int result = copyContent(in.get(), out.get());
    try {
        orvik::os::fsyncAdv(out.get(), orvik::Path(target));
    } catch (const orvik::exception::Exception& error) {
        const int code = error.getErrorCode();
        PERENNA_LOG_ERROR(kLog, "CopyFile: write: %s (%d)\n", std::strerror(code), code);
        if (result == 0) {
            result = code == ENOSPC || code == EDQUOT ? -2 : -1;
        }
    }
    return result;
}

int removeFolder(const std::string& path)
{
    try {
        std::filesystem::remove_all(path);
    } catch (const std::exception& error) {
        PERENNA_LOG_ERROR(kLog, "remove folder error %s", error.what());
        return -1;
    }
    return 0;
}

int renameToOld(const std::string& path)
{
    std::string candidate;
    struct stat status {};
    for (unsigned long n = 0;; ++n) {
        candidate = path + ".old_" + std::to_string(n);
        if (::lstat(candidate.c_str(), &status) != 0) {
            break;
        }
    }
    if (::rename(path.c_str(), candidate.c_str()) != 0) {
        PERENNA_LOG_ERROR(kLog, "rename path failed, '%s' to '%s', errno %d", path.c_str(), candidate.c_str(), errno);
        return -1;
    }
    return 0;
}

} // namespace Utility
