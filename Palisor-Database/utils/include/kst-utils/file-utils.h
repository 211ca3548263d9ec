// File writes of the Oracle proxy that replace by rename and survive a power cut.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace KSTUtils {

// Replaces `path` with `content`. Written as a new file beside it and renamed over it, so a symbolic link planted
// at `path` is replaced, never followed; an existing regular file's owner and mode are kept, a new file is 0600.
void writeFile(const std::filesystem::path& path, const std::string& content);
// Missing files are no error; EPERM throws InternalError with code 200001.
void deleteFile(const std::filesystem::path& path);
// Removes the regular files of the working directory whose names match `pattern` whole; single failures are
// ignored.
void deleteFilesWithPattern(const std::string& pattern);

struct FileOwnership {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

// Writes a new working file beside `target` (the core's atomic file, O_EXCL) with `write`, gives it `ownership` through
// its descriptor, syncs it and renames it over `target`, then syncs the directory: once it returns, the new content
// survives a power cut, and a cut before leaves the old content whole. Throws InternalError "Could not open file: %s
// for writing." when the new file cannot be made, and whatever `write` throws; the new file is removed on every
// failure.
void replaceFile(const std::filesystem::path& target, const FileOwnership& ownership,
                 const std::function<void(int fd)>& write);

// All `size` bytes to `fd` through the core's I/O calls; InternalError "Failed to write to file: %s ." naming `path`
// otherwise.
void writeAll(int fd, const char* data, size_t size, const std::filesystem::path& path);

} // namespace KSTUtils
