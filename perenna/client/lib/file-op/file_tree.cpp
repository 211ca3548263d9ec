/*
 * Creates, copies, moves and removes files and directory trees, reporting failures through codes
 * whose meaning differs from function to function. Moving builds on the others: it tries a rename
 * and, when source and destination lie on different file systems, copies a regular file or
 * recreates a directory and recurses into its entries. Copying writes a temporary file and renames
 * it over the destination. Directories are made by walking the prefixes of a path, in a single
 * step, or level by level below a given root. The functions share no state beyond errno and the
 * file system.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent-backup-utils/platform/linux/fs/unique-fd.h"
#include "file-op/file_op_internal.h"
#include "orvik/exception/exception"
#include "orvik/os/fs_util.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "perenna-client/file-op.h"

namespace {

// 32 MiB, or 33554432 bytes: it fits the int cast in the malloc message, and it comes from the
// heap because a usual thread stack is smaller.
constexpr size_t kCopyBufferSize = 32 * 1024 * 1024;

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// A failed opendir gives null, for which unique_ptr skips its deleter, so closedir only meets an
// open stream. Callers test the result and can return from inside their loops without leaking it.
DirStream openDirectory(const std::string& path)
{
    return DirStream(::opendir(path.c_str()), &::closedir);
}

bool isDotEntry(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Creates one directory; an explicit mode is set after creation, so the process umask is never touched.
int makeDirectory(const std::string& path, int mode)
{
    // -1 leaves the mode to the umask: under umask 022 the directory gets 0755.
    if (mode == -1) {
        return ::mkdir(path.c_str(), 0777);
    }
    // mkdir masks the mode, so 0775 would become 0755 under umask 022; the chmod then sets the
    // exact bits. If that chmod fails, -1 is returned although the directory now exists.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        return -1;
    }
    return ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// Every component of a path below a root names a child: none is empty, "." or "..".
bool namesOnlyChildren(const std::string& rest)
{
    if (rest.empty()) {
        return true;
    }
    // One leading slash is skipped. "/a/b" yields "a" and "b", while "/a/" ends in an empty
    // component and is refused, as is "/a//b".
    for (size_t start = rest.front() == '/' ? 1 : 0;;) {
        const size_t end = rest.find('/', start);
        const std::string component = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

// The source of a copy: never through a link, never waiting on a FIFO, a regular file only.
agentbackuputils::UniqueFd openCopySource(const std::string& source, struct stat& status)
{
    agentbackuputils::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        FILE_OP_ERROR("CopyFile: open(%s): %s (%d)", source.c_str(), std::strerror(errno), errno);
        return in;
    }
    // Asking the open descriptor instead of the name means that the file checked is the file
    // copied, even if the name is replaced meanwhile. The status later supplies the owner and mode
    // of the copy.
    if (::fstat(in.get(), &status) != 0) {
        FILE_OP_ERROR("CopyFile: fstat(%s): %s (%d)", source.c_str(), std::strerror(errno), errno);
        in.reset();
    } else if (!S_ISREG(status.st_mode)) {
        FILE_OP_ERROR("CopyFile: '%s' is not a regular file", source.c_str());
        in.reset();
    }
    return in;
}

int errnoOf(const std::exception& failure)
{
    // An exception without a positive code counts as EIO, since error 0 would be logged as a
    // success.
    const auto* error = dynamic_cast<const orvik::exception::Exception*>(&failure);
    return error != nullptr && error->getErrorCode() > 0 ? error->getErrorCode() : EIO;
}

int copyFailure(const char* step, int error)
{
    FILE_OP_ERROR("CopyFile: %s: %s (%d)", step, std::strerror(error), error);
    // A full disk or an exhausted quota is told apart as -2; FSCopy hands the value on unchanged.
    return error == ENOSPC || error == EDQUOT ? -2 : -1;
}

// Copies the bytes and gives the copy the source's mode (and owner, as root); the caller syncs and names it.
int copyContent(int in, const orvik::ScopedTempFile& out, const struct stat& source)
{
    const std::unique_ptr<char, void (*)(void*)> buffer(static_cast<char*>(std::malloc(kCopyBufferSize)), &std::free);
    if (!buffer) {
        FILE_OP_ERROR("FSCopy: malloc(%d): %s (%d)", static_cast<int>(kCopyBufferSize), std::strerror(errno), errno);
        return -1;
    }
    const int fd = out.getFileDescripter();
    for (;;) {
        size_t count = 0;
        try {
            count = orvik::os::readAdv(in, buffer.get(), kCopyBufferSize);
        } catch (const std::exception& e) {
            return copyFailure("read", errnoOf(e));
        }
        if (count == 0) {
            break;
        }
        try {
            orvik::os::writeAdv(fd, buffer.get(), count);
        } catch (const std::exception& e) {
            return copyFailure("write", errnoOf(e));
        }
        // A count below the buffer size is taken as the end of the file and saves one more read. A
        // file of exactly 32 MiB fills the buffer once and ends through the zero count instead.
        if (count < kCopyBufferSize) {
            break;
        }
    }
    // Owner first: a change of owner clears the set-id bits that the mode then restores.
    if (::geteuid() == 0 && ::fchown(fd, source.st_uid, source.st_gid) != 0) {
        return copyFailure("fchown", errno);
    }
    // The mask drops the file type bits and keeps permissions, set-id and sticky bits: 0100644
    // becomes 0644.
    if (::fchmod(fd, source.st_mode & 07777) != 0) {
        return copyFailure("fchmod", errno);
    }
    // The sync comes before the caller's rename, so that after a crash the destination name does
    // not stand for content that never reached the disk.
    try {
        orvik::os::fsyncAdv(fd, out.getPath());
    } catch (const std::exception& e) {
        return copyFailure("fsync", errnoOf(e));
    }
    return 0;
}

} // namespace

int FSMKPath(const std::string& path)
{
    return FSMKPath(path, nullptr, false, 0755);
}

// Works from the top down: "/a/b/" gives the prefixes "/a" and "/a/b", and the trailing slash
// starts no further one. `stop` receives the length of the prefix reached, here 4, or of the one
// that failed. Directories made before a failure stay in place.
int FSMKPath(const std::string& path, size_t* stop, bool replace, int mode)
{
    if (path.empty()) {
        return -1;
    }
    int result = 0;
    size_t end = path[0] == '/' ? 1 : 0;
    while (end < path.size()) {
        end = path.find('/', end);
        const bool last = end == std::string::npos || end + 1 == path.size();
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string prefix = path.substr(0, end);
        struct stat status {};
        // stat follows links, so a link to a directory passes as a directory. A dangling link
        // counts as missing, and mkdir then fails on the taken name.
        bool missing = ::stat(prefix.c_str(), &status) != 0;
        if (!missing && !S_ISDIR(status.st_mode)) {
            if (!replace) {
                if (stop != nullptr) {
                    *stop = end;
                }
                errno = last ? EEXIST : ENOTDIR;
                return -1;
            }
            // A failed remove is only logged: the name is still taken, so the mkdir below fails
            // and its errno is the one the caller sees.
            if (std::remove(prefix.c_str()) != 0) {
                FILE_OP_WARNING("remove(%s): %s", prefix.c_str(), std::strerror(errno));
            }
            missing = true;
        }
        if (missing) {
            if (makeDirectory(prefix, mode) != 0) {
                const int error = errno;
                if (stop != nullptr) {
                    *stop = end;
                }
                errno = error;
                return -1;
            }
            result = fileop::applyOwnerOfCreated(prefix);
        }
        if (last) {
            break;
        }
        ++end;
    }
    if (stop != nullptr) {
        *stop = end;
    }
    return result;
}

// Returns 0 if the directory already exists, -1 for an empty path, a failed lookup or another kind
// of file, and -2 if creation fails. The owner is applied only to a new directory, never to one
// that was found.
int FSMKDir(const std::string& path, bool recursive)
{
    if (path.empty()) {
        return -1;
    }
    FSFileInfo info;
    if (FSGetInfo(path, info) != 0) {
        FILE_OP_ERROR("FSMKDir: Failed to to file info '%s'", path.c_str());
        return -1;
    }
    if (info.exists) {
        if (info.type == FS_FILE_TYPE_DIRECTORY) {
            return 0;
        }
        FILE_OP_ERROR("FSMKDir: Create a folder but local file system is not directory '%s' (%d)", path.c_str(),
                      info.type);
        return -1;
    }
    // Both branches leave the mode to the umask; without `recursive` the parent must already
    // exist.
    const int created = recursive ? FSMKPath(path, nullptr, false, -1) : ::mkdir(path.c_str(), 0777);
    if (created != 0) {
        return -2;
    }
    FSApplyOwner(path);
    return 0;
}

// Compares text only and resolves neither links nor "..". The character after the shared part must
// be a slash, so "/a/b" is a parent of "/a/b/c" but not of "/a/bc". Equal paths also count.
bool FSIsParentFolder(const std::string& parent, const std::string& child)
{
    return child.size() >= parent.size() && child.compare(0, parent.size(), parent) == 0 &&
           (child.size() == parent.size() || child[parent.size()] == '/');
}

int FSMKDirFromRoot(const std::string& target, const std::string& root)
{
    if (root.size() > target.size()) {
        FILE_OP_ERROR("Giving a root '%s' whose length is larger then target's '%s'.", root.c_str(), target.c_str());
        return -1;
    }
    if (!FSIsParentFolder(root, target)) {
        FILE_OP_ERROR("root '%s' is not a parent folder of target '%s'", root.c_str(), target.c_str());
        return -1;
    }
    const std::string rest = target.substr(root.size());
    // This check runs before anything is created, because a ".." component could lead the loop out
    // of `root`.
    if (!namesOnlyChildren(rest)) {
        FILE_OP_ERROR("target '%s' has an empty, '.' or '..' component below root '%s'", target.c_str(), root.c_str());
        return -1;
    }
    std::string prefix;
    // For the rest "/a/b" the prefix grows from "" to "/a" to "/a/b" and the loop ends. If target
    // equals root nothing is created or looked up; `root` itself is never made here, so it must
    // exist for the first mkdir to work.
    while (prefix != rest) {
        const size_t next = rest.find('/', prefix.size() + 1);
        prefix = rest.substr(0, next);
        FILE_OP_DEBUG("FSMKDirFromRoot: create %s", prefix.c_str());
        if (FSMKDir(root + prefix, false) < 0) {
            return -1;
        }
    }
    return 0;
}

int FSCopy(const std::string& source, const std::string& destination, bool removeSource)
{
    struct stat status {};
    agentbackuputils::UniqueFd in = openCopySource(source, status);
    if (!in) {
        return -1;
    }
    // A new file of ours beside the destination, renamed over it: nothing another user planted there is opened.
    std::unique_ptr<orvik::ScopedTempFile> out;
    try {
        out = std::make_unique<orvik::ScopedTempFile>(orvik::Path(destination));
    } catch (const std::exception& e) {
        const int error = errnoOf(e);
        FILE_OP_ERROR("CopyFile: open(%s): %s (%d)", destination.c_str(), std::strerror(error), error);
        return -1;
    }
    const int result = copyContent(in.get(), *out, status);
    try {
        // A failed copy still leaves what it wrote at the destination.
        out->rename(orvik::Path(destination));
    } catch (const std::exception& e) {
        const int error = errnoOf(e);
        FILE_OP_ERROR("CopyFile: rename(%s): %s (%d)", destination.c_str(), std::strerror(error), error);
        // The error of the copy outranks that of the rename, so a full disk still reaches the
        // caller as -2.
        return result != 0 ? result : -1;
    }
    if (result != 0) {
        return result;
    }
    // The directory is synced before the source is unlinked; in the other order a crash could lose
    // the old name while the new one was not yet on disk.
    orvik::os::syncDirectoryOf(orvik::Path(destination));
    if (removeSource) {
        in.reset();
        return orvik::os::unlink(source.c_str()) == 0 ? 0 : -1;
    }
    return 0;
}

// Returns -1 for an empty argument, -2 if the source is missing or cannot be looked up, -100 if a
// name is too long and -3 for other failures.
int FSMove(const std::string& source, const std::string& destination)
{
    if (source.empty() || destination.empty()) {
        return -1;
    }
    FSFileInfo info;
    if (FSGetInfo(source, info) != 0 || !info.exists) {
        return -2;
    }
    if (::rename(source.c_str(), destination.c_str()) == 0) {
        return 0;
    }
    if (errno == ENAMETOOLONG) {
        return -100;
    }
    if (errno != EXDEV) {
        return -3;
    }
    if (info.type == FS_FILE_TYPE_REGULAR) {
        return FSCopy(source, destination, true) < 0 ? -3 : 0;
    }
    if (info.type != FS_FILE_TYPE_DIRECTORY) {
        // Links and special files are not carried across file systems.
        return 0;
    }
    if (FSMKDir(destination, true) != 0) {
        return -3;
    }
    {
        const DirStream stream = openDirectory(source);
        if (!stream) {
            return -3;
        }
        // Each entry goes through the whole function again, starting with its own rename. The
        // first failure ends the move, with finished entries at the destination and the others
        // still at the source.
        while (const dirent* entry = ::readdir(stream.get())) {
            if (isDotEntry(entry->d_name)) {
                continue;
            }
            if (FSMove(source + "/" + entry->d_name, destination + "/" + entry->d_name) != 0) {
                return -3;
            }
        }
    }
    // rmdir refuses a directory that is not empty, so an entry still in the source is not deleted
    // along with it.
    return ::rmdir(source.c_str()) == 0 ? 0 : -3;
}

// A missing path counts as removed, so repeating the call succeeds. The first failure stops the
// walk, and what was deleted by then stays deleted.
int FSRemove(const std::string& path)
{
    FSFileInfo info;
    if (path.empty() || FSGetInfo(path, info) != 0) {
        return -1;
    }
    if (!info.exists) {
        return 0;
    }
    if (info.type != FS_FILE_TYPE_DIRECTORY) {
        return ::unlink(path.c_str()) == 0 ? 0 : -3;
    }
    {
        // Every nesting level keeps its own stream open while it recurses, so deep trees cost one
        // descriptor per level; the block closes it before the rmdir.
        const DirStream stream = openDirectory(path);
        if (!stream) {
            return -3;
        }
        while (const dirent* entry = ::readdir(stream.get())) {
            if (isDotEntry(entry->d_name)) {
                continue;
            }
            if (FSRemove(path + "/" + entry->d_name) != 0) {
                return -3;
            }
        }
    }
    return ::rmdir(path.c_str()) == 0 ? 0 : -3;
}
