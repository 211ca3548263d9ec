// Raw descriptor I/O that survives interrupted and short transfers, and questions about files,
// directories and volumes.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvik/os/file_handle.h"
#include "orvik/path.h"

namespace orvik {
class ScopedDir;
}

namespace orvik::os {

struct DiskSize {
    uint64_t totalBytes = 0;
    // Available to an unprivileged caller, not the raw free count.
    uint64_t totalFreeBytes = 0;
};

enum SymLinkPolicy : int { Ignore = 0, Follow = 1 };

using DirEntryCallback = std::function<void(const std::filesystem::directory_entry&)>;

// Whole-buffer transfers: short counts only at end of file (reads); EINTR is repeated.
size_t readAdv(FileHandle fd, void* stBuf, size_t cbBuf);
size_t preadAdv(FileHandle fd, void* stBuf, size_t cbBuf, uint64_t offset);
// The bytes from `offset` land in the buffers in order, as one positioned read would give them.
size_t preadvAdv(FileHandle fd, const iovec* iov, int iovcnt, uint64_t offset);
void writeAdv(FileHandle fd, const void* stBuf, size_t cbBuf);
void pwriteAdv(FileHandle fd, const void* stBuf, size_t cbBuf, uint64_t offset);
// The buffers land back to back at the descriptor's position, in order, exactly once.
void writevAdv(FileHandle fd, const iovec* iov, int iovcnt);

// fsync that reports the first error: never retried after one (the kernel may have dropped the
// dirty pages it reported, so a second call could succeed with the data lost); EINTR is repeated.
void fsyncAdv(FileHandle fd, const Path& path);

// Makes the name of a file just renamed into place survive a crash: an fsync of its directory.
// A failure is logged, not thrown: readers see the new file already, and a crash before the sync
// brings back the old one whole, as a crash before the rename would.
void syncDirectoryOf(const Path& path) noexcept;

// Opens an output file that others may have prepared a trap at: never through a link, never
// waiting on a FIFO, created with `mode` when missing. -1 with errno, EPERM when the file is not
// a regular file of this user with one link. `flags` adds the access mode and O_APPEND or O_TRUNC;
// a truncation happens only after the checks.
FileHandle openOwnRegularFile(const Path& path, int flags, mode_t mode);

// Test seam for I/O failures: called before each system call of the transfer loops above, of
// fsyncAdv (files and directories alike), of syncfsByDir and of the wrappers of unix_io.h, with the
// kind of call and, for transfers, the byte count about to be asked for (0 otherwise). It may
// lower the count (a short transfer) or return an errno value that the call then fails with; 0
// lets the call run. Returns the previous hook; null is none. Syncfs flushes a whole file system;
// Unlink removes a name, a directory's too; Link gives a file a second name.
enum class IoCall : int { Read, Write, Fsync, Rename, Close, Unlink, Syncfs, Link };
using IoFaultHook = int (*)(IoCall call, FileHandle fd, size_t& request);
IoFaultHook setIoFaultHook(IoFaultHook hook);
// Within the hook: the file offset where the bytes of a positioned transfer (pread, preadv, pwrite) begin; nullopt for
// the other calls, whose transfers begin at the descriptor's position.
std::optional<uint64_t> ioFaultOffset();

// In-kernel copy from the source's file position; less than `leng` only when the source ends.
uint64_t sendfile(FileHandle srcFh, uint64_t leng, FileHandle dstFh);

DiskSize statDisk(const Path& path);
// Allocated bytes (of the link itself for a symbolic link); all bits set when lstat fails.
uint64_t getBlockSize(const Path& path);
// Sum of the apparent sizes of the regular files below `path`; directories in `excludedDirSet`
// (written as `path` joined with relative names) are not entered.
uint64_t du(const Path& path, const std::set<Path>& excludedDirSet = {},
            std::filesystem::directory_options options = std::filesystem::directory_options::none);
// Pre-order, depth first; `root` itself is not passed to `func`.
void traverseDirectory(const Path& root, bool allowSymLink, const DirEntryCallback& func);
std::vector<std::string> listDirectory(const Path& dir);
size_t getRegularFileCount(const Path& dir);
int64_t getmtime(const Path& path);
std::string getVolumeUuid(const Path& path);
bool isVolumeMountReadOnly(const Path& path);

// Flushes every mounted file system (sync); `scopedDir` names the one the caller cares about.
// Throws only a fault the I/O hook injects.
void syncfsByDir(const ScopedDir& scopedDir);

} // namespace orvik::os
