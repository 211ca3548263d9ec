#include "xattr_side_file.h"

#include <json/reader.h>
#include <json/writer.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_temp_file.h"

namespace orvik::os::detail {

namespace {

// Checksums and other attribute values are not secret; other users may read them like the file.
constexpr mode_t SideFileMode = 0644;

std::string readText(const Path& sidePath)
{
    std::ifstream in(sidePath.str(), std::ios::binary);
    if (!in.is_open()) {
        ORVIK_THROW_ERRNO("failed to open file for reading: path=%s", sidePath.c_str());
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        ORVIK_THROW_ERRNO("failed to read json from file: path=%s", sidePath.c_str());
    }
    return text.str();
}

std::string render(const Json::Value& root)
{
    const Json::StreamWriterBuilder builder;
    return Json::writeString(builder, root);
}

void fillTempFile(const ScopedTempFile& temp, const Path& sidePath, const Json::Value& root)
{
    const std::string text = render(root);
    try {
        writeAdv(temp.getFileDescripter(), text.data(), text.size());
    } catch (const orvik::exception::Exception& e) {
        ORVIK_THROW_ERRNO_VALUE(e.getErrorCode(), "failed to write json to file: path=%s", sidePath.c_str());
    }
    if (::fchmod(temp.getFileDescripter(), SideFileMode) != 0) {
        ORVIK_THROW_ERRNO("failed to chmod[%s]", temp.getPath().c_str());
    }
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
    if (::stat(sidePath.c_str(), &pathStat) != 0) {
        ORVIK_THROW_ERRNO("failed to stat[%s]", sidePath.c_str());
    }
    return lockedStat.st_dev == pathStat.st_dev && lockedStat.st_ino == pathStat.st_ino;
}

// Publishes a first side file; false when another writer created one first.
bool createSideFile(const Path& sidePath, const Json::Value& root)
{
    const ScopedTempFile temp(sidePath);
    fillTempFile(temp, sidePath, root);
    // link, unlike rename, never replaces a file that appeared meanwhile.
    if (::link(temp.getPath().c_str(), sidePath.c_str()) == 0) {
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
    if (!sidePath.exists()) {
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

void updateSideFile(const Path& sidePath, const std::function<bool(Json::Value&)>& change)
{
    for (;;) {
        if (!sidePath.exists()) {
            Json::Value root(Json::objectValue);
            if (!change(root) || createSideFile(sidePath, root)) {
                return;
            }
            continue;
        }
        const ScopedFlock lock(sidePath, LOCK_EX, true);
        if (!isCurrentFile(lock, sidePath)) {
            continue;
        }
        Json::Value root = loadSideFile(sidePath);
        if (!change(root)) {
            return;
        }
        ScopedTempFile temp(sidePath);
        fillTempFile(temp, sidePath, root);
        temp.rename(sidePath);
        return;
    }
}

} // namespace orvik::os::detail
