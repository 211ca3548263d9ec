#include "xattr_side_file.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_temp_file.h"

namespace orvik::os::detail {

namespace {

// A regular file opened without following a link and without waiting on a FIFO.
ScopedFd openRegular(const Path& sidePath, int accessMode)
{
    ScopedFd fd(sidePath, accessMode | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to fstat[%s]", sidePath.c_str());
    }
    // A second link could be a file someone else chose for us to read or lock. No link at all is a
    // side file another writer has just replaced: the caller sees that and tries again.
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        ORVIK_THROW(orvik::exception::NoPerm, "refuse extended attributes side file that is no regular file: path=%s",
                    sidePath.c_str());
    }
    return fd;
}

std::string readText(const Path& sidePath)
{
    const ScopedFd in = openRegular(sidePath, O_RDONLY);
    std::string text(in.getSize(), '\0');
    text.resize(in.read(text.data(), text.size()));
    return text;
}

std::string render(const Json::Value& root)
{
    const Json::StreamWriterBuilder builder;
    return Json::writeString(builder, root);
}

void fillTempFile(const ScopedTempFile& temp, const Path& sidePath, mode_t mode, const Json::Value& root)
{
    const std::string text = render(root);
    try {
        writeAdv(temp.getFileDescripter(), text.data(), text.size());
    } catch (const orvik::exception::Exception& e) {
        ORVIK_THROW_ERRNO_VALUE(e.getErrorCode(), "failed to write json to file: path=%s", sidePath.c_str());
    }
    if (::fchmod(temp.getFileDescripter(), mode) != 0) {
        ORVIK_THROW_ERRNO("failed to chmod[%s]", temp.getPath().c_str());
    }
    // Published by a rename or a link: the content must be on disk before the name.
    fsyncAdv(temp.getFileDescripter(), temp.getPath());
}

// Whether the locked descriptor still is the file at the path: a writer that held the lock before
// us may have renamed a new file over it.
bool isCurrentFile(const ScopedFd& locked, const Path& sidePath)
{
    struct stat lockedStat {};
    struct stat pathStat {};
    if (::fstat(locked.get(), &lockedStat) != 0) {
        ORVIK_THROW_ERRNO("failed to fstat[%s]", sidePath.c_str());
    }
    if (::lstat(sidePath.c_str(), &pathStat) != 0) {
        ORVIK_THROW_ERRNO("failed to stat[%s]", sidePath.c_str());
    }
    return lockedStat.st_dev == pathStat.st_dev && lockedStat.st_ino == pathStat.st_ino;
}

// Whether anything (a link included) is at the path.
bool isPresent(const Path& sidePath)
{
    struct stat st {};
    return ::lstat(sidePath.c_str(), &st) == 0;
}

// Publishes a first side file; false when another writer created one first.
bool createSideFile(const Path& sidePath, mode_t mode, const Json::Value& root)
{
    ScopedTempFile temp(sidePath);
    fillTempFile(temp, sidePath, mode, root);
    // Never replaces a file that appeared meanwhile, and never gives the side file a second link.
    if (::renameat2(AT_FDCWD, temp.getPath().c_str(), AT_FDCWD, sidePath.c_str(), RENAME_NOREPLACE) == 0) {
        temp.preserve();
        syncDirectoryOf(sidePath);
        return true;
    }
    if (errno != EEXIST) {
        ORVIK_THROW_ERRNO("failed to link[%s -> %s]", temp.getPath().c_str(), sidePath.c_str());
    }
    return false;
}

} // namespace

Json::Value loadSideFile(const Path& sidePath)
{
    Json::Value root;
    if (!isPresent(sidePath)) {
        return root;
    }
    std::istringstream text(readText(sidePath));
    try {
        text >> root;
    } catch (const Json::Exception& e) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "corrupted extended attributes side file: path=%s, %s",
                    sidePath.c_str(), e.what());
    }
    if (!root.isObject() && !root.isNull()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "extended attributes side file holds no JSON object: path=%s",
                    sidePath.c_str());
    }
    return root;
}

void updateSideFile(const Path& sidePath, mode_t mode, const std::function<bool(Json::Value&)>& change)
{
    for (;;) {
        if (!isPresent(sidePath)) {
            Json::Value root(Json::objectValue);
            if (!change(root) || createSideFile(sidePath, mode, root)) {
                return;
            }
            continue;
        }
        const ScopedFd locked = openRegular(sidePath, O_RDWR);
        const ScopedFdFlock lock(locked, LOCK_EX, true);
        if (!isCurrentFile(locked, sidePath)) {
            continue;
        }
        Json::Value root = loadSideFile(sidePath);
        if (!change(root)) {
            return;
        }
        ScopedTempFile temp(sidePath);
        fillTempFile(temp, sidePath, mode, root);
        temp.rename(sidePath);
        syncDirectoryOf(sidePath);
        return;
    }
}

} // namespace orvik::os::detail
