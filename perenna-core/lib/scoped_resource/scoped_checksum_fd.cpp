/*
 * Appends to a new file and feeds the same bytes to a checksum writer. Each write reaches the
 * descriptor first, then moves _currentOffset, then updates the digest. Seeks succeed only at
 * _currentOffset, which keeps the digest in file order. The header variant starts the data after a
 * reserved region and fills that region with pwrite, so the descriptor stays at the end of the
 * data. Its destructor runs before the base's, so the header segment ends before the data segment
 * does.
 */
#include "scoped_resource/scoped_checksum_fd.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"

namespace orvik {

namespace {

// The files hold backed-up data: owner only.
constexpr mode_t ChecksumFileMode = 0600;
constexpr size_t HeaderPaddingChunk = 8192;

} // namespace

ScopedChecksumFd::ScopedChecksumFd(const Path& path, int openFlag)
    : _fd(path, openFlag, ChecksumFileMode), _fileChecksumWriter(path), _currentOffset(_fd.getSize()),
      _uncaughtAtStart(std::uncaught_exceptions())
{
    if (_currentOffset != 0) {
        ORVIK_THROW(orvik::exception::InvalidRequest, "failed to checksum file[%s], file has dummy content[%lu]",
                    path.c_str(), static_cast<unsigned long>(_currentOffset));
    }
    _fileChecksumWriter.startSegment(0);
}

ScopedChecksumFd::~ScopedChecksumFd()
{
    if (_isIncomplete()) {
        ORVIK_LOG_WARNING("no checksum recorded for [%s]: its writing did not complete", getPath().c_str());
        return;
    }
    try {
        _fileChecksumWriter.endSegment();
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "~ScopedChecksumFd");
    }
}

bool ScopedChecksumFd::_isIncomplete() const
{
    // Compared with the count at construction, not with zero: a writer created while another
    // exception unwinds starts at 1 and is complete if it still sees 1, but not if it sees 2.
    return _failed || std::uncaught_exceptions() > _uncaughtAtStart;
}

void ScopedChecksumFd::write(const char* stBuf, size_t cbBuf) const
{
    _guarded([&] { _fd.write(stBuf, cbBuf); });
    // Advanced only once the bytes are in the file, so a failed write leaves the data end true.
    _currentOffset += cbBuf;
    _fileChecksumWriter.update(stBuf, cbBuf);
}

void ScopedChecksumFd::writev(const iovec* iov, int iovcnt) const
{
    _guarded([&] { _fd.writev(iov, iovcnt); });
    for (int i = 0; i < iovcnt; ++i) {
        _currentOffset += iov[i].iov_len;
        _fileChecksumWriter.update(iov[i].iov_base, iov[i].iov_len);
    }
}

void ScopedChecksumFd::pwrite(const char* stBuf, size_t cbBuf, uint64_t offset) const
{
    lseek(static_cast<int64_t>(offset), SEEK_SET);
    write(stBuf, cbBuf);
}

uint64_t ScopedChecksumFd::lseek(int64_t offset, int whence) const
{
    const uint64_t position = _fd.lseek(offset, whence);
    if (position == _currentOffset) {
        return position;
    }
    // The refused seek has already moved the descriptor; left there, the next write would land
    // where the digest does not expect it.
    _fd.lseek(static_cast<int64_t>(_currentOffset), SEEK_SET);
    throw orvik::exception::Exception(std::string("trying to lseek to a non-end offset in ScopedChecksumFd"));
}

void ScopedChecksumFd::_moveDataStart(uint64_t offset)
{
    // Set before the seek below, because lseek accepts no position but _currentOffset.
    _currentOffset = offset;
    _fileChecksumWriter.endSegment();
    _fileChecksumWriter.deleteSegment(0, 0);
    _fileChecksumWriter.startSegment(offset);
    lseek(static_cast<int64_t>(offset), SEEK_SET);
}

ScopedChecksumFdWithHeader::ScopedChecksumFdWithHeader(const Path& path, int openFlag, uint64_t headerSize)
    : ScopedChecksumFd(path, openFlag), _headerSize(headerSize), _headerChecksumWriter(path)
{
    _moveDataStart(_headerSize);
    _headerChecksumWriter.startSegment(0);
}

ScopedChecksumFdWithHeader::~ScopedChecksumFdWithHeader()
{
    if (_isIncomplete()) {
        return;
    }
    // A padding write that fails sets _failed, so the base destructor, which runs next, leaves the
    // data unrecorded too.
    try {
        const std::vector<char> zeros(HeaderPaddingChunk, '\0');
        // appendHeader advances _headerTail. With a header of 20000 and a tail of 100, the pieces
        // are 8192, 8192 and 3516.
        while (_headerTail < _headerSize) {
            const uint64_t piece = std::min<uint64_t>(_headerSize - _headerTail, zeros.size());
            appendHeader(zeros.data(), static_cast<size_t>(piece));
        }
        _headerChecksumWriter.endSegment();
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "~ScopedChecksumFdWithHeader");
    }
}

void ScopedChecksumFdWithHeader::appendHeader(const char* stBuf, size_t cbBuf) const
{
    // The tail stays within the header size, so the subtraction cannot wrap. With size 100 and
    // tail 90, 10 bytes fit and 11 throw.
    if (cbBuf > _headerSize - _headerTail) {
        ORVIK_THROW(orvik::exception::Exception, "header size exceeds the predefined size");
    }
    _guarded([&] { _getFd().pwrite(stBuf, cbBuf, _headerTail); });
    _headerChecksumWriter.update(stBuf, cbBuf);
    _headerTail += cbBuf;
}

} // namespace orvik
