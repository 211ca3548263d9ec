/*
 * Wraps Linux file calls so that callers see whole transfers and exceptions rather than short
 * counts and EINTR, and adds directory walks, size sums and volume queries. Reads and writes go
 * through transferAll, which consults injectedIoFault before a system call, so an installed hook
 * can shorten a transfer or fail it; writevAdv, fsyncAdv and syncfsByDir consult it themselves.
 * The hook is one atomic for the whole process, the offset it can ask for is kept per thread.
 * Listing, counting and traversal share one template, while du drives its own iterator so that it
 * can skip excluded folders.
 */
#include "orvik/os/fs_util.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "io_fault.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace orvik::os {

// Returns a descriptor the caller must close, or -1 with errno; unlike the transfer functions
// below it does not throw. The file is created when absent, and `mode` matters only then.
FileHandle openOwnRegularFile(const Path& path, int flags, mode_t mode)
{
    // O_TRUNC is held back from open, which would empty the file before its type, owner and link
    // count are known; ftruncate does the work after the checks. O_NOFOLLOW refuses a symbolic
    // link as the last component, and O_NONBLOCK keeps the open of a pipe from waiting for its
    // other end.
    const bool truncate = (flags & O_TRUNC) != 0;
    const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) {
        return -1;
    }
    // A hard link would let our output land in (and grow or cut) a file someone else chose.
    struct stat st {};
    // EPERM stands for a failed check; only a failing ftruncate replaces it with its own errno.
    int error = EPERM;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) {
        if (!truncate || ::ftruncate(fd, 0) == 0) {
            return fd;
        }
        error = errno;
    }
    ::close(fd);
    // Set after close, which may change errno itself.
    errno = error;
    return -1;
}

namespace {

namespace fs = std::filesystem;

// A null buffer is refused even for a transfer of zero bytes. Of the invalid handles only -1 is
// caught here; another one fails in the system call with EBADF.
void checkBuffer(FileHandle fd, const void* stBuf)
{
    if (fd == -1 || stBuf == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid argument, stBuf[%p]", stBuf);
    }
}

std::atomic<IoFaultHook> ioFaultHook{nullptr};
// The offset of the positioned transfer whose hook call runs on this thread.
thread_local std::optional<uint64_t> hookedOffset;

} // namespace

// Returns the errno to fail with, or 0 to go ahead with the call. `request` is in and out: the
// hook may lower it to force a short transfer, and the min keeps it from growing past the caller's
// buffer. With 100 bytes requested, a hook answer of 10 gives 10 and an answer of 500 leaves 100.
int injectedIoFault(IoCall call, FileHandle fd, size_t& request, std::optional<uint64_t> offset)
{
    const IoFaultHook hook = ioFaultHook.load(std::memory_order_relaxed);
    if (hook == nullptr) {
        return 0;
    }
    size_t allowed = request;
    // Published only while the hook runs, so ioFaultOffset called from inside the hook sees this
    // transfer's position, and afterwards finds nothing. It is empty for transfers without an
    // offset.
    hookedOffset = offset;
    const int injected = hook(call, fd, allowed);
    hookedOffset.reset();
    request = std::min(allowed, request);
    return injected;
}

std::optional<uint64_t> ioFaultOffset()
{
    return hookedOffset;
}

namespace {

// Repeats `transfer(done, request)` until `cbBuf` bytes moved or it reports end of data (0); a positioned transfer
// begins at `offset`.
template <typename Transfer>
size_t transferAll(IoCall call, FileHandle fd, size_t cbBuf, std::optional<uint64_t> offset, const char* failure,
                   Transfer transfer)
{
    // A read of 0 bytes means end of data and ends the loop with a short count. A write of 0 bytes
    // is tried again, so a write returns only once it has moved all its bytes.
    const bool stopAtZero = call == IoCall::Read;
    size_t done = 0;
    while (done < cbBuf) {
        size_t request = cbBuf - done;
        ssize_t moved = -1;
        // Moves along with the transfer: when 4096 bytes from offset 8192 stop after 1000, the
        // hook is next told 9192.
        const std::optional<uint64_t> at = offset ? std::optional<uint64_t>(*offset + done) : std::nullopt;
        // An injected errno takes the place of the system call and leaves `moved` at -1, so it
        // runs through the same handling as a real failure, the retry on EINTR included.
        if (const int injected = injectedIoFault(call, fd, request, at); injected != 0) {
            errno = injected;
        } else {
            moved = transfer(done, request);
        }
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Bytes moved by earlier rounds are not undone and their count is lost to the caller,
            // so after an exception a file may hold part of the data.
            ORVIK_THROW_ERRNO("%s", failure);
        }
        if (moved == 0 && stopAtZero) {
            break;
        }
        done += static_cast<size_t>(moved);
    }
    return done;
}

// Owns the string that libblkid allocates, which has to be released with free. Copying is deleted
// because two owners would free it twice. The name is null when the device number has none.
class BlkidDevName {
public:
    explicit BlkidDevName(dev_t devno) : devName(::blkid_devno_to_devname(devno)) {}
    ~BlkidDevName() { std::free(devName); }
    BlkidDevName(const BlkidDevName&) = delete;
    BlkidDevName& operator=(const BlkidDevName&) = delete;
    const char* get() const { return devName; }

private:
    char* devName;
};

// Owns a libblkid probe, which is null when the device could not be opened. Values looked up in
// the probe point into its memory and end with it.
class BlkidProbe {
public:
    explicit BlkidProbe(const char* devName) : probe(::blkid_new_probe_from_filename(devName)) {}
    ~BlkidProbe()
    {
        if (probe != nullptr) {
            ::blkid_free_probe(probe);
        }
    }
    BlkidProbe(const BlkidProbe&) = delete;
    BlkidProbe& operator=(const BlkidProbe&) = delete;
    blkid_probe get() const { return probe; }

private:
    blkid_probe probe;
};

// The iterator type decides the depth: directory_iterator stays in `root`,
// recursive_directory_iterator descends. A filesystem_error thrown by `func` is converted like one
// from the walk, while other exceptions pass through and end the walk.
template <typename Iterator>
void traverse_directory_impl(SymLinkPolicy policy, const Path& root, const DirEntryCallback& func)
{
    const fs::directory_options options =
        policy == Follow ? fs::directory_options::follow_directory_symlink : fs::directory_options::none;
    try {
        for (Iterator it(root.str(), options); it != Iterator(); ++it) {
            func(*it);
        }
    } catch (const fs::filesystem_error& e) {
        // The error carries the failing call's errno; the thread's errno may have moved on since.
        ORVIK_THROW_ERRNO_VALUE(e.code().value(), "failed to traverseDirectory, %s", e.what());
    }
}

// Adds one entry of a du walk; a directory in the excluded set is not entered.
void addEntryUsage(fs::recursive_directory_iterator& it, const std::set<Path>& excludedDirSet, uint64_t& size)
{
    // The queries follow symbolic links, so a link to a file adds the size of its target. Sizes
    // are file lengths, not allocated blocks, and a file with two hard links in the tree is
    // counted twice. An entry that fails here is logged and adds nothing; the walk goes on.
    const fs::directory_entry& entry = *it;
    std::error_code ec;
    if (!entry.exists(ec) || ec) {
        ORVIK_LOG_ERROR("Error accessing some file in path [%s] - %s", entry.path().c_str(), ec.message().c_str());
        return;
    }
    try {
        if (entry.is_directory()) {
            if (excludedDirSet.count(Path(entry.path().string())) != 0) {
                // Acts only on the next increment, so it must be called before du advances the
                // iterator.
                it.disable_recursion_pending();
            }
        } else if (entry.is_regular_file()) {
            size += entry.file_size();
        } else {
            // A socket, pipe or device holds no data of its own.
            ORVIK_LOG_WARNING("file [%s] unknown", entry.path().c_str());
        }
    } catch (const fs::filesystem_error& e) {
        ORVIK_LOG_ERROR("Error accessing: %s - %s", entry.path().c_str(), e.what());
    }
}

} // namespace

// Returns the hook that was installed, so that a caller can put it back; nullptr turns injection
// off.
IoFaultHook setIoFaultHook(IoFaultHook hook)
{
    return ioFaultHook.exchange(hook);
}

// Syncing a file does not make its name durable; after a create or rename the folder needs its own
// fsync. A failure is only logged, so the caller does not learn of it.
void syncDirectoryOf(const Path& path) noexcept
{
    try {
        ScopedFd(path.dirname(), O_RDONLY | O_DIRECTORY).fsync();
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("failed to sync the directory of [%s]: %s", path.c_str(), e.what());
    }
}

// Reads from the descriptor's own position and advances it. A result below `cbBuf` means that the
// data ended.
size_t readAdv(FileHandle fd, void* stBuf, size_t cbBuf)
{
    checkBuffer(fd, stBuf);
    char* bytes = static_cast<char*>(stBuf);
    return transferAll(IoCall::Read, fd, cbBuf, std::nullopt, "failed to read",
                       [&](size_t done, size_t request) { return ::read(fd, bytes + done, request); });
}

// Leaves the descriptor's position alone, so threads may read through one descriptor at different
// offsets.
size_t preadAdv(FileHandle fd, void* stBuf, size_t cbBuf, uint64_t offset)
{
    checkBuffer(fd, stBuf);
    char* bytes = static_cast<char*>(stBuf);
    return transferAll(IoCall::Read, fd, cbBuf, offset, "failed to read", [&](size_t done, size_t request) {
        return ::pread(fd, bytes + done, request, static_cast<off_t>(offset + done));
    });
}

size_t preadvAdv(FileHandle fd, const iovec* iov, int iovcnt, uint64_t offset)
{
    if (iov == nullptr || iovcnt < 1 || fd == -1) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid arguments, fd[%d], iov[%p], iovcnt[%d]", fd,
                    static_cast<const void*>(iov), iovcnt);
    }
    // The caller's vector stays unchanged: a shortened vector is built in `part` for each round,
    // reusing its storage.
    const std::vector<iovec> whole(iov, iov + iovcnt);
    size_t total = 0;
    for (const iovec& buffer : whole) {
        total += buffer.iov_len;
    }
    std::vector<iovec> part;
    return transferAll(IoCall::Read, fd, total, offset, "failed to read", [&](size_t done, size_t request) {
        // The buffers from byte `done` on, `request` bytes of them.
        part.clear();
        // `skipped` counts the bytes of the buffers already passed. With buffers of 4, 8 and 4
        // bytes and 6 done, the first is skipped, the second gives its last 6 bytes from position
        // 2, and the third is taken whole, which uses up the request of 10.
        size_t skipped = 0;
        for (const iovec& buffer : whole) {
            if (request == 0) {
                break;
            }
            if (skipped + buffer.iov_len <= done) {
                skipped += buffer.iov_len;
                continue;
            }
            const size_t into = done > skipped ? done - skipped : 0;
            const size_t length = std::min(buffer.iov_len - into, request);
            part.push_back({static_cast<char*>(buffer.iov_base) + into, length});
            request -= length;
            skipped += buffer.iov_len;
        }
        return ::preadv(fd, part.data(), static_cast<int>(part.size()), static_cast<off_t>(offset + done));
    });
}

void writeAdv(FileHandle fd, const void* stBuf, size_t cbBuf)
{
    checkBuffer(fd, stBuf);
    const char* bytes = static_cast<const char*>(stBuf);
    transferAll(IoCall::Write, fd, cbBuf, std::nullopt, "failed to write",
                [&](size_t done, size_t request) { return ::write(fd, bytes + done, request); });
}

void pwriteAdv(FileHandle fd, const void* stBuf, size_t cbBuf, uint64_t offset)
{
    checkBuffer(fd, stBuf);
    const char* bytes = static_cast<const char*>(stBuf);
    transferAll(IoCall::Write, fd, cbBuf, offset, "failed to write", [&](size_t done, size_t request) {
        return ::pwrite(fd, bytes + done, request, static_cast<off_t>(offset + done));
    });
}

void writevAdv(FileHandle fd, const iovec* iov, int iovcnt)
{
    if (iov == nullptr || iovcnt < 1 || fd == -1) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid arguments, fd[%d], iov[%p], iovcnt[%d]", fd,
                    static_cast<const void*>(iov), iovcnt);
    }
    uint64_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        total += iov[i].iov_len;
    }
    // With nothing to write, neither the hook nor writev is called.
    if (total == 0) {
        return;
    }
    // After a partial transfer: finish the element it stopped in with a plain write, then hand the
    // untouched rest of the caller's vector to writev again. No copy of the vector is made.
    int next = 0;
    while (next < iovcnt) {
        // The hook cannot shorten a writev, as the request it is given is 0 and can only be
        // lowered; it can only fail the call.
        size_t request = 0;
        const int injected = injectedIoFault(IoCall::Write, fd, request);
        if (injected != 0) {
            errno = injected;
        }
        const ssize_t written = injected != 0 ? -1 : ::writev(fd, iov + next, iovcnt - next);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ORVIK_THROW_ERRNO("failed to writev");
        }
        // For elements of 4, 8 and 4 bytes and 6 written, the first is done and 2 bytes of the
        // second are out; writeAdv sends its other 6 and writev resumes at the third. Using >=
        // also steps over empty elements, so the loop cannot stall on them.
        size_t rest = static_cast<size_t>(written);
        while (next < iovcnt && rest >= iov[next].iov_len) {
            rest -= iov[next].iov_len;
            ++next;
        }
        if (next < iovcnt && rest > 0) {
            writeAdv(fd, static_cast<const char*>(iov[next].iov_base) + rest, iov[next].iov_len - rest);
            ++next;
        }
    }
}

// `path` serves only the error message; the descriptor decides what is synced.
void fsyncAdv(FileHandle fd, const Path& path)
{
    size_t request = 0;
    for (;;) {
        const int injected = injectedIoFault(IoCall::Fsync, fd, request);
        if (injected != 0) {
            errno = injected;
        } else if (::fsync(fd) == 0) {
            return;
        }
        if (errno != EINTR) {
            ORVIK_THROW_ERRNO("failed to fsync[%s]", path.c_str());
        }
    }
}

// Copies from the current position of `srcFh` and advances it, since no offset is passed. The
// result is below `leng` when the source ends early. The leading :: in the call below is needed to
// reach the system call rather than this function.
uint64_t sendfile(FileHandle srcFh, uint64_t leng, FileHandle dstFh)
{
    // A 5 GiB copy asks for 2147483647 bytes first, and the loop continues from whatever was sent.
    constexpr uint64_t maxPerCall = std::numeric_limits<int32_t>::max();
    uint64_t copied = 0;
    while (copied < leng) {
        const uint64_t rest = leng - copied;
        const ssize_t sent = ::sendfile(dstFh, srcFh, nullptr, rest > maxPerCall ? maxPerCall : rest);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            ORVIK_THROW_ERRNO("failed to sendFile[%lu]", static_cast<unsigned long>(leng));
        }
        if (sent == 0) {
            break;
        }
        copied += static_cast<uint64_t>(sent);
    }
    return copied;
}

// A failure leaves here as std::filesystem::filesystem_error, not converted as in the directory
// walks. The second value is the space open to unprivileged users, which can be less than what is
// free.
DiskSize statDisk(const Path& path)
{
    const fs::space_info space = fs::space(path.str());
    return DiskSize{space.capacity, space.available};
}

// Space allocated on disk, which for a sparse file is less than its length. st_blocks counts units
// of 512 bytes whatever the file system's block size: 8 blocks are 4096 bytes. Failure is reported
// as the largest uint64_t, so check for it before adding results up.
uint64_t getBlockSize(const Path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

// The root is not itself an entry of the walk, so naming it in `excludedDirSet` has no effect.
// Entry paths begin with `path` as given, and the excluded ones are compared with those.
uint64_t du(const Path& path, const std::set<Path>& excludedDirSet, fs::directory_options options)
{
    // A walk that cannot be completed is an error: a partial sum is not the size.
    std::error_code ec;
    fs::recursive_directory_iterator it(path.str(), options, ec);
    if (ec) {
        ORVIK_THROW_ERRNO_VALUE(ec.value(), "Error accessing: %s - %s", path.c_str(), ec.message().c_str());
    }
    uint64_t size = 0;
    while (it != fs::recursive_directory_iterator()) {
        orvik::Util::InterruptPoint::setInterruptPoint("DuTraversal");
        addEntryUsage(it, excludedDirSet, size);
        it.increment(ec);
        // A failed increment leaves the iterator equal to the end, so without this check the loop
        // would finish normally with a partial sum.
        if (ec) {
            ORVIK_THROW_ERRNO_VALUE(ec.value(), "Error incrementing iterator in folder [%s] - %s", path.c_str(),
                                    ec.message().c_str());
        }
    }
    return size;
}

void traverseDirectory(const Path& root, bool allowSymLink, const DirEntryCallback& func)
{
    traverse_directory_impl<fs::recursive_directory_iterator>(allowSymLink ? Follow : Ignore, root, func);
}

// The entries are paths that begin with `dir`, not bare names, in no particular order and without
// "." and "..".
std::vector<std::string> listDirectory(const Path& dir)
{
    std::vector<std::string> entries;
    traverse_directory_impl<fs::directory_iterator>(
        Ignore, dir, [&entries](const fs::directory_entry& entry) { entries.push_back(entry.path().string()); });
    return entries;
}

// Subfolders are not entered; a symbolic link counts when its target is a regular file.
size_t getRegularFileCount(const Path& dir)
{
    size_t count = 0;
    traverse_directory_impl<fs::directory_iterator>(Ignore, dir, [&count](const fs::directory_entry& entry) {
        if (entry.is_regular_file()) {
            ++count;
        }
    });
    return count;
}

// Whole seconds, and for a symbolic link the time of the link itself.
int64_t getmtime(const Path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to lstat[%s]", path.c_str());
    }
    return st.st_mtim.tv_sec;
}

std::string getVolumeUuid(const Path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat [%s]", path.c_str());
    }
    const BlkidDevName devName(st.st_dev);
    // A file system without a block device, such as tmpfs, has no device name and ends here.
    if (devName.get() == nullptr) {
        ORVIK_THROW_ERRNO("failed to blkid_devno_to_devname");
    }
    const BlkidProbe probe(devName.get());
    if (probe.get() == nullptr) {
        ORVIK_THROW_ERRNO("failed to blkid_new_probe_from_filename");
    }
    if (::blkid_do_probe(probe.get()) != 0) {
        ORVIK_THROW_ERRNO("failed to blkid_do_probe");
    }
    const char* uuid = nullptr;
    if (::blkid_probe_lookup_value(probe.get(), "UUID", &uuid, nullptr) != 0) {
        ORVIK_THROW_ERRNO("failed to blkid_probe_lookup_value");
    }
    // The copy is needed because `uuid` points into the probe, which is freed on return.
    return std::string(uuid);
}

bool isVolumeMountReadOnly(const Path& path)
{
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to statvfs [%s][%m]", path.c_str());
    }
    return (st.f_flag & ST_RDONLY) != 0;
}

void syncfsByDir(const ScopedDir& scopedDir)
{
    size_t request = 0;
    // An injected fault is thrown before anything is flushed, its number passed directly and not
    // through errno.
    if (const int injected = injectedIoFault(IoCall::Syncfs, scopedDir.getFd(), request); injected != 0) {
        ORVIK_THROW_ERRNO_VALUE(injected, "failed to sync[%s]", scopedDir.getPath().c_str());
    }
    ::sync();
}

} // namespace orvik::os
