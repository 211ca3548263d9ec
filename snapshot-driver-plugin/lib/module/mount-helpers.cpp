/*
 * Tests and creates paths, and opens folders and files that root alone controls. Both open
 * functions examine the descriptor they already hold and not the path, so exchanging the name
 * afterwards cannot change what was checked. openRootFile works relative to a folder descriptor,
 * which lets a folder from openRootFolder be used without resolving its path again.
 */
#include "module/mount-helpers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace zelmsnap {

bool isFileExists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

int makeDirPath(const std::string& path)
{
    if (path.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Skipping a leading slash keeps the first part from being empty. "/etc/zelmsnap/dla" is
    // handled as "/etc", "/etc/zelmsnap" and then the whole path; a trailing slash also ends the
    // walk.
    size_t pos = path[0] == '/' ? 1 : 0;
    while (true) {
        const size_t slash = path.find('/', pos);
        const bool last = slash == std::string::npos || slash + 1 == path.size();
        const std::string part = path.substr(0, slash);
        struct stat st {};
        if (::stat(part.c_str(), &st) != 0) {
            // mkdir honours the umask, which threads share: set the mode afterwards instead.
            if (::mkdir(part.c_str(), 0755) != 0 || ::chmod(part.c_str(), 0755) != 0) {
                return -1;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            errno = last ? EEXIST : ENOTDIR;
            return -1;
        }
        if (last) {
            return 0;
        }
        pos = slash + 1;
    }
}

agentbackuputils::UniqueFd openRootFolder(const std::string& path, mode_t mode)
{
    agentbackuputils::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0) {
        return agentbackuputils::UniqueFd();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        errno = EPERM;
        return agentbackuputils::UniqueFd();
    }
    // A folder made elsewhere may be more open than wanted; root alone changed it.
    if ((st.st_mode & 07777) != mode && ::fchmod(folder.get(), mode) != 0) {
        return agentbackuputils::UniqueFd();
    }
    return folder;
}

agentbackuputils::UniqueFd openRootFile(int folder, const std::string& name, uint64_t min_size, uint64_t max_size,
                                        uint64_t& size)
{
    // The name must be a single component: O_NOFOLLOW covers just the last one, so a slash would
    // let the earlier parts lead out of the folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        errno = EINVAL;
        return agentbackuputils::UniqueFd();
    }
    agentbackuputils::UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0) {
        return agentbackuputils::UniqueFd();
    }
    size = static_cast<uint64_t>(st.st_size);
    // A link count above 1 means the file has a second name, possibly in a folder others can
    // reach. `size` is already set when a file is refused here.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 || size < min_size || size > max_size) {
        errno = EPERM;
        return agentbackuputils::UniqueFd();
    }
    return file;
}

} // namespace zelmsnap
