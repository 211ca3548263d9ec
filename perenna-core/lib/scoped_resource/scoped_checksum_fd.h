// Writers of new files that record the MD5 of what they write as file checksum segments, so that
// FileChecksumReader::verify can later confirm the whole file. They only append.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "file_checksum.h"
#include "orvik/os/file_handle.h"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace orvik {

// Appends to an empty file and records one segment for all of it when destroyed. A file whose
// writing failed (a write threw, or the writer is destroyed by an exception) gets no record, so
// that verification never vouches for a file cut short.
class ScopedChecksumFd {
public:
    // Throws InvalidRequest when the file is not empty.
    ScopedChecksumFd(const Path& path, int openFlag);
    virtual ~ScopedChecksumFd();
    ScopedChecksumFd(const ScopedChecksumFd&) = delete;
    ScopedChecksumFd& operator=(const ScopedChecksumFd&) = delete;

    void write(const char* stBuf, size_t cbBuf) const;
    void writev(const iovec* iov, int iovcnt) const;
    // `offset` must be the end of the data written so far.
    void pwrite(const char* stBuf, size_t cbBuf, uint64_t offset) const;
    // Only the end of the data is a valid position; any other is refused and the descriptor stays there.
    uint64_t lseek(int64_t offset, int whence) const;

    const Path& getPath() const { return _fd.getPath(); }
    void fsync() const { _fd.fsync(); }
    os::FileHandle get() const { return _fd.get(); }

protected:
    const ScopedFd& _getFd() const { return _fd; }
    // Whether the file was cut short: a write failed or an exception unwinds the writer.
    bool _isIncomplete() const;
    // Runs a write of the file, noting when it fails.
    template <typename Write> void _guarded(const Write& write) const
    {
        try {
            write();
        } catch (...) {
            _failed = true;
            throw;
        }
    }
    // Moves the start of the data (and its segment) to `offset`, leaving [0, offset) to the caller.
    void _moveDataStart(uint64_t offset);

private:
    ScopedFd _fd;
    mutable FileChecksumWriter _fileChecksumWriter;
    mutable uint64_t _currentOffset = 0;
    mutable bool _failed = false;
    const int _uncaughtAtStart;
};

// Adds a fixed-size header region at offset 0, filled by appendHeader, padded with zeros and
// recorded as a segment of its own; the data follow it.
class ScopedChecksumFdWithHeader : public ScopedChecksumFd {
public:
    ScopedChecksumFdWithHeader(const Path& path, int openFlag, uint64_t headerSize);
    ~ScopedChecksumFdWithHeader() override;

    // The next piece of the header; throws when it would run past the header's size.
    void appendHeader(const char* stBuf, size_t cbBuf) const;

private:
    const uint64_t _headerSize;
    mutable FileChecksumWriter _headerChecksumWriter;
    mutable uint64_t _headerTail = 0;
};

} // namespace orvik
