// The descriptor layer: an abstract I/O interface, the descriptor that owns its file, the retry of
// I/O steps after an I/O error, an atomic writer, advisory file locks and a directory stream.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/os/file_handle.h"
#include "orvik/path.h"

namespace orvik {

class ScopedIo {
public:
    virtual ~ScopedIo() = default;
    virtual size_t read(char* stBuf, size_t cbBuf) const = 0;
    virtual size_t pread(char* stBuf, size_t cbBuf, uint64_t offset) const = 0;
    virtual size_t secureRead(char* stBuf, size_t cbBuf) const = 0;
    virtual size_t securePread(char* stBuf, size_t cbBuf, uint64_t offset) const = 0;
    virtual void write(const char* stBuf, size_t cbBuf) const = 0;
    virtual uint64_t lseek(int64_t offset, int whence) const = 0;
    virtual const Path& getPath() const = 0;
    virtual uint64_t getSize() const = 0;
    virtual os::FileHandle get() const = 0;
    virtual void fsync() const = 0;
};

inline constexpr mode_t DefaultFileMode = 0644;

// Owns one open descriptor. read, pread, write and writev are retried on IOError; a retried read
// or write starts again at the file position its first attempt started at. fsync is never retried
// after an error (the kernel may have dropped the data it could not write back).
class ScopedFd : public ScopedIo {
public:
    // `openFlag` and `mode` go to open(2), always with O_CLOEXEC, and with O_NOFOLLOW when
    // O_CREAT is given.
    ScopedFd(const Path& path, int openFlag, mode_t mode = DefaultFileMode);
    // Takes ownership of an open descriptor of `path`.
    ScopedFd(os::FileHandle adopted, const Path& path);
    // os::openOwnRegularFile, its failure thrown as the errno error.
    static ScopedFd ownRegularFile(const Path& path, int openFlag, mode_t mode);
    ScopedFd(ScopedFd&& other) noexcept;
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ScopedFd& operator=(ScopedFd&&) = delete;
    ~ScopedFd() override;

    size_t read(char* stBuf, size_t cbBuf) const override;
    size_t pread(char* stBuf, size_t cbBuf, uint64_t offset) const override;
    // Throw DataCorrupt unless exactly cbBuf bytes were read.
    size_t secureRead(char* stBuf, size_t cbBuf) const override;
    size_t securePread(char* stBuf, size_t cbBuf, uint64_t offset) const override;
    void write(const char* stBuf, size_t cbBuf) const override;
    uint64_t lseek(int64_t offset, int whence) const override;
    const Path& getPath() const override { return _path; }
    uint64_t getSize() const override;
    os::FileHandle get() const override { return _fh; }
    void fsync() const override;

    // One attempt, no retry.
    void pwrite(const char* stBuf, size_t cbBuf, uint64_t offset) const;
    void writev(const iovec* iov, int iovcnt) const;

protected:
    Path _path;
    os::FileHandle _fh = -1;

private:
    void retryFromStartPosition(const std::function<void()>& io) const;
};

// Runs ioFunc; after an IOError it logs, waits a second and tries again, at most ten times.
// Any other exception, and the eleventh IOError, propagate unchanged.
void IORetryDecorator(const std::function<void()>& ioFunc, const Path& filePath);

// Writes "<path>.open"; commit() syncs it, renames it onto `path` and syncs the directory, so
// the new file survives a crash once commit returns. Destroyed without a
// successful commit, it removes the working file and the final file keeps its old content. The
// working file is locked while the writer lives, so a leftover of a dead writer is told from a
// live one and replaced.
class ScopedAtomicFd : public ScopedFd {
public:
    ScopedAtomicFd(const Path& path, int openFlag, mode_t mode = DefaultFileMode);
    ScopedAtomicFd(const ScopedAtomicFd&) = delete;
    ScopedAtomicFd& operator=(const ScopedAtomicFd&) = delete;
    ~ScopedAtomicFd() override;

    // Puts the written content in place; throws (and the final file is unchanged) when it cannot.
    // Nothing may be written after it.
    void commit();

private:
    const Path _path; // the final path; ScopedFd::_path is the working file
    bool _committed = false;
};

// Advisory whole-file lock on a descriptor that must outlive it.
class ScopedFdFlock {
public:
    // `operation` is LOCK_SH or LOCK_EX, optionally with LOCK_NB.
    ScopedFdFlock(const ScopedFd& fd, int operation, bool ignoreInterupt);
    ScopedFdFlock(const ScopedFdFlock&) = delete;
    ScopedFdFlock& operator=(const ScopedFdFlock&) = delete;
    virtual ~ScopedFdFlock();

private:
    const ScopedFd& _fd;
};

// Opens an existing lock file read-write (never through a symbolic link) and locks it; unlocks
// before closing.
class ScopedFlock : public ScopedFd {
public:
    ScopedFlock(const Path& path, int operation, bool ignoreInterupt);
    ScopedFlock(const ScopedFlock&) = delete;
    ScopedFlock& operator=(const ScopedFlock&) = delete;

private:
    const ScopedFdFlock _lock;
};

// A directory stream; "." and ".." never appear. Directory-ness comes from the entry type alone.
class ScopedDir {
public:
    explicit ScopedDir(const Path& dirPath);
    ScopedDir(ScopedDir&& other) noexcept;
    ScopedDir(const ScopedDir&) = delete;
    ScopedDir& operator=(const ScopedDir&) = delete;
    ScopedDir& operator=(ScopedDir&&) = delete;
    virtual ~ScopedDir();

    // Name of the next entry, or null at the end.
    const char* read();
    // Name and whether it is a directory; an empty name at the end.
    std::pair<std::string, bool> readEntry();
    // Calls func for each remaining non-directory until it returns false.
    void readFileEntries(const std::function<bool(const std::string&)>& func);
    std::vector<std::string> readDirEntries();
    int getFd() const;
    const Path& getPath() const { return _path; }

private:
    const dirent* nextEntry();

    const Path _path;
    DIR* _pDir = nullptr;
};

} // namespace orvik
