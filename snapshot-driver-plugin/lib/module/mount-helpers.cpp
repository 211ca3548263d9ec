#include "zelmsnap/mount-helpers.h"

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

} // namespace zelmsnap
