#include <agent-backup-utils/platform/linux/trusted-library-path.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace agentbackuputils {

namespace {

struct CharFree {
    void operator()(char* text) const { std::free(text); }
};

// A sticky folder of root's (as /tmp) counts as closed: others may add names to it but cannot remove or
// rename root's own entries, and every entry on the way is held to root's ownership itself.
bool isRootOnly(const std::string& path, std::string& reason)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    const bool stickyFolder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if (st.st_uid != 0 || (!stickyFolder && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        reason = path + ": not owned by root or writable by group or others";
        return false;
    }
    return true;
}

} // namespace

bool resolveTrustedLibraryPath(const std::string& path, std::string& resolved, std::string& reason)
{
    if (path.empty() || path.front() != '/') {
        reason = "library path '" + path + "' is not absolute";
        return false;
    }
    const std::unique_ptr<char, CharFree> real(::realpath(path.c_str(), nullptr));
    if (!real) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    const std::string file = real.get();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = file + ": not a regular file";
        return false;
    }
    if (!isRootOnly(file, reason)) {
        return false;
    }
    for (size_t slash = file.rfind('/'); slash != std::string::npos && slash > 0; slash = file.rfind('/', slash - 1)) {
        if (!isRootOnly(file.substr(0, slash), reason)) {
            return false;
        }
    }
    if (!isRootOnly("/", reason)) {
        return false;
    }
    resolved = file;
    return true;
}

} // namespace agentbackuputils
