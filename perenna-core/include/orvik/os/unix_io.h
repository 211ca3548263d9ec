// Plain system calls under the kit's names, some through the I/O fault hook.
#pragma once

#include <cstdint>

#include "orvik/os/file_handle.h"

namespace orvik::os {

// The system calls as is: 0, or -1 with errno set. rename, renameat, link, unlink, rmdir, syncfs
// and close go through the I/O fault hook of fs_util.h (fsync: fsyncAdv there).
int fallocate(FileHandle fd, int mode, uint64_t offset, uint64_t len);
int rename(const char* from, const char* to);
int renameat(FileHandle fromDir, const char* from, FileHandle toDir, const char* to);
int link(const char* from, const char* to);
int unlink(const char* path);
int rmdir(const char* path);
// Flushes the file system that holds `fd`.
int syncfs(FileHandle fd);
// The descriptor is released even when an error is reported, as close(2) does.
int close(FileHandle fd);

} // namespace orvik::os
