/*
 * Replaces files as a whole and deletes them singly or by pattern. writeFile picks the owner and
 * mode to keep and gives replaceFile a callback that fills the working file through writeAll.
 * replaceFile commits last, so a failure before that leaves the target as it was.
 */
#include <kst-utils/file-utils.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <orvik/os/fs_util.h>
#include <orvik/scoped_resource/scoped_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <system_error>

namespace KSTUtils {

namespace ex = agentbackuputils::exception;
namespace fs = std::filesystem;

namespace {

constexpr int kPermissionDeniedCode = 200001;
constexpr mode_t kNewFileMode = 0600;

// The owner and mode a rewritten file keeps: those of the regular file it replaces, else root's and 0600.
FileOwnership ownershipToKeep(const fs::path& target)
{
    struct stat st {};
    // lstat does not follow a link, so a link at the target gets the defaults below and not the
    // attributes of the file it points to. The mask drops the file type: 0100640 becomes 0640.
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
    }
    return {::geteuid(), ::getegid(), kNewFileMode};
}

} // namespace

void replaceFile(const fs::path& target, const FileOwnership& ownership, const std::function<void(int fd)>& write)
{
    // The core's atomic file: a working file beside the target, synced, renamed over it and its directory synced; a
    // working file that a writer killed midway left behind is removed by the next writer.
    std::optional<orvik::ScopedAtomicFd> file;
    try {
        file.emplace(orvik::Path(target.string()), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
    } catch (const std::exception&) {
        throw ex::InternalError("Could not open file: %s for writing.", target.c_str());
    }
    // What the callback throws reaches the caller unchanged, and the commit is then never reached.
    write(file->get());
    // Owner before mode, since a change of owner can clear the setuid and setgid bits. Both come
    // before the commit, so the new file appears under its name with its final attributes.
    if (::fchown(file->get(), ownership.uid, ownership.gid) != 0 || ::fchmod(file->get(), ownership.mode) != 0) {
        throw ex::InternalError("failed to chown, [%s], error: [%s]", target.c_str(), std::strerror(errno));
    }
    try {
        file->commit();
    } catch (const std::exception&) {
        throw ex::InternalError("Failed to write to file: %s .", target.c_str());
    }
}

void writeAll(int fd, const char* data, size_t size, const fs::path& path)
{
    try {
        orvik::os::writeAdv(fd, data, size);
    } catch (const std::exception&) {
        throw ex::InternalError("Failed to write to file: %s .", path.c_str());
    }
}

void writeFile(const fs::path& path, const std::string& content)
{
    replaceFile(path, ownershipToKeep(path), [&](int fd) { writeAll(fd, content.data(), content.size(), path); });
}

void deleteFile(const fs::path& path)
{
    // Looks at the name itself, so a link whose target is gone still counts as existing and is
    // removed.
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
        // EPERM gets an error code of its own so that callers can tell it apart; other errors are
        // thrown on unchanged.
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
    // Covers the current working directory, without its subfolders.
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::current_path())) {
        std::error_code error;
        // The pattern has to match the whole file name: "tmp" does not select "tmp1". An entry
        // that cannot be examined or removed is passed over silently, so one failure does not stop
        // the rest.
        if (entry.is_regular_file(error) && std::regex_match(entry.path().filename().string(), matcher)) {
            fs::remove(entry.path(), error);
        }
    }
}

} // namespace KSTUtils
