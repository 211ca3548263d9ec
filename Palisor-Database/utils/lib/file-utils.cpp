#include <kst-utils/file-utils.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <regex>
#include <system_error>

namespace KSTUtils {

namespace ex = agentbackuputils::exception;
namespace fs = std::filesystem;

namespace {

constexpr int kPermissionDeniedCode = 200001;
constexpr mode_t kNewFileMode = 0600;
constexpr int kTemporaryNameAttempts = 16;

std::string temporaryNameBeside(const fs::path& target)
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random()));
    return (target.parent_path() / ("." + target.filename().string() + suffix)).string();
}

// The owner and mode a rewritten file keeps: those of the regular file it replaces, else root's and 0600.
FileOwnership ownershipToKeep(const fs::path& target)
{
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
    }
    return {::geteuid(), ::getegid(), kNewFileMode};
}

} // namespace

void replaceFile(const fs::path& target, const FileOwnership& ownership, const std::function<void(int fd)>& write)
{
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
        temporary = temporaryNameBeside(target);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        throw ex::InternalError("Could not open file: %s for writing.", target.c_str());
    }
    try {
        write(fd);
        if (::fchown(fd, ownership.uid, ownership.gid) != 0 || ::fchmod(fd, ownership.mode) != 0) {
            throw ex::InternalError("failed to chown, [%s], error: [%s]", target.c_str(), std::strerror(errno));
        }
        if (::close(fd) != 0) {
            fd = -1;
            throw ex::InternalError("Failed to write to file: %s .", target.c_str());
        }
        fd = -1;
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            throw ex::InternalError("Could not open file: %s for writing.", target.c_str());
        }
    } catch (...) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temporary.c_str());
        throw;
    }
}

void writeAll(int fd, const char* data, size_t size, const fs::path& path)
{
    size_t written = 0;
    while (written < size) {
        const ssize_t count = ::write(fd, data + written, size - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw ex::InternalError("Failed to write to file: %s .", path.c_str());
        }
        written += static_cast<size_t>(count);
    }
}

void writeFile(const fs::path& path, const std::string& content)
{
    replaceFile(path, ownershipToKeep(path), [&](int fd) { writeAll(fd, content.data(), content.size(), path); });
}

void deleteFile(const fs::path& path)
{
    if (!fs::exists(fs::symlink_status(path))) {
        AB_LOG_WARNING("default_component", "File does not exist, file: %s", path.c_str());
        return;
    }
    try {
        fs::remove(path);
    } catch (const fs::filesystem_error& e) {
        const std::error_code code = e.code();
        AB_LOG_INFO("default_component", "Failed to delete file: %s, error: %s, code: %d, error message: %s",
                    path.c_str(), e.what(), code.value(), code.message().c_str());
        if (code == std::errc::operation_not_permitted) {
            throw ex::InternalError(kPermissionDeniedCode, "Permission denied to delete file: %s, error: %s",
                                    path.c_str(), e.what());
        }
        throw;
    }
}

void deleteFilesWithPattern(const std::string& pattern)
{
    const std::regex matcher(pattern, std::regex::ECMAScript);
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::current_path())) {
        std::error_code error;
        if (entry.is_regular_file(error) && std::regex_match(entry.path().filename().string(), matcher)) {
            fs::remove(entry.path(), error);
        }
    }
}

} // namespace KSTUtils
