/*
 * Walks a directory stream and closes it at the end of the scope. The readers all draw from
 * nextEntry, which drops the two dot entries, so they share one position: an entry taken by one is
 * not seen by the next, and nothing rewinds the stream.
 */
#include <cerrno>
#include <cstring>
#include <exception>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace orvik {

namespace {

bool isDotEntry(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

} // namespace

ScopedDir::ScopedDir(const Path& dirPath) : _path(dirPath), _pDir(::opendir(dirPath.c_str()))
{
    if (_pDir == nullptr) {
        ORVIK_THROW_ERRNO("failed to opendir[%s]", _path.c_str());
    }
}

// The source is left with a null stream, so only the new object closes it.
ScopedDir::ScopedDir(ScopedDir&& other) noexcept : _path(other._path), _pDir(std::exchange(other._pDir, nullptr)) {}

ScopedDir::~ScopedDir()
{
    if (_pDir != nullptr && ::closedir(_pDir) != 0 && std::uncaught_exceptions() == 0) {
        const int err = errno;
        ORVIK_LOG_ERROR("failed to close dir[%s][%s]", _path.c_str(), std::strerror(err));
    }
}

const dirent* ScopedDir::nextEntry()
{
    // A read error ends the stream like its end does.
    const dirent* entry = nullptr;
    do {
        entry = ::readdir(_pDir);
    } while (entry != nullptr && isDotEntry(entry->d_name));
    return entry;
}

const char* ScopedDir::read()
{
    const dirent* entry = nextEntry();
    // The name lives in the stream's own entry; copy it before the next read or the close.
    return entry == nullptr ? nullptr : entry->d_name;
}

std::pair<std::string, bool> ScopedDir::readEntry()
{
    const dirent* entry = nextEntry();
    if (entry == nullptr) {
        return {std::string(), false};
    }
    // A symbolic link to a directory has its own type and so counts as not a directory.
    return {entry->d_name, entry->d_type == DT_DIR};
}

void ScopedDir::readFileEntries(const std::function<bool(const std::string&)>& func)
{
    while (const dirent* entry = nextEntry()) {
        // Returning false stops the walk, but the entry just passed is already consumed.
        if (entry->d_type != DT_DIR && !func(entry->d_name)) {
            return;
        }
    }
}

std::vector<std::string> ScopedDir::readDirEntries()
{
    std::vector<std::string> names;
    while (const dirent* entry = nextEntry()) {
        if (entry->d_type == DT_DIR) {
            names.emplace_back(entry->d_name);
        }
    }
    return names;
}

int ScopedDir::getFd() const
{
    // The stream still owns this descriptor, so callers must not close it.
    return ::dirfd(_pDir);
}

} // namespace orvik
