/*
 * Stores variable-length records behind a header area of IndexHeader::LENGTH bytes and reads them
 * back in order. Each record is a four-byte big-endian length followed by its body, and one
 * running CRC covers prefixes and bodies in file order. The writer gathers records in a buffer,
 * and flush() puts their number and CRC into the header last, so the header decides which records
 * count. Reopening for append and iterating both walk the records with BufInfo::advance and
 * compare the CRC reached with the header's. A writer takes write() calls and then one successful
 * flush(); afterwards both throw.
 */
#include "zelmdedup-engine/repository/var_record_file_without_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "header_commit.h"
#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "util/util.h"
#include "zelmdedup-engine/util/big_endian.h"

namespace DedupEngine {

namespace {

constexpr size_t PrefixSize = sizeof(uint32_t);

void checkMaxRecordSize(size_t maxRecordSize)
{
    if (maxRecordSize > MaxBufferSize) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "record size is too large [MaxBufferSize=%zu, maxRecordSize=%zu]", MaxBufferSize, maxRecordSize);
    }
}

[[noreturn]] void throwCutShort(uint32_t recordSize, size_t available)
{
    ORVIK_THROW(orvik::exception::DataCorrupt, "record is cut short: nextRecordSize[%u], cbRead[%zu]", recordSize,
                available);
}

} // namespace

// Room for MaxRecNum records with their prefixes, but not below MinBufSize. When records may be
// larger than InitialBufSize, the size is worked out from InitialBufSize instead of the limit, so
// a high limit alone does not reserve much memory; write() enlarges the buffer once a record does
// not fit.
size_t get_initial_buffer_size(size_t maxRecordSize)
{
    checkMaxRecordSize(maxRecordSize);
    if (maxRecordSize > InitialBufSize) {
        return MaxRecNum * InitialBufSize + MaxRecNum * PrefixSize;
    }
    return std::max(MaxRecNum * maxRecordSize + MaxRecNum * PrefixSize, MinBufSize);
}

// State of one writer. The records accepted so far are the bytes already written through _fd
// followed by the first _dataSize bytes of _recBuf. _recCrc covers only the part already written
// to the file, so it is complete only after writeOutBuffer().
struct BaseVarRecordWrite::Impl {
    Impl(const orvik::Path& path, int openFlag, mode_t mode, size_t recMaxLen)
        : _bufSize(get_initial_buffer_size(recMaxLen)), _fd(path, openFlag, mode), _maxRecordSize(recMaxLen),
          _recBuf(std::make_unique_for_overwrite<char[]>(_bufSize))
    {}

    void writeOutBuffer()
    {
        if (_dataSize > 0) {
            // The CRC advances here and not in append(), so buffered bytes enter it once and in
            // file order.
            _recCrc = orvik::crc32(_recCrc, _recBuf.get(), _dataSize);
            _fd.write(_recBuf.get(), _dataSize);
            _dataSize = 0;
        }
    }

    // Does no bounds check: the caller makes sure that _dataSize + length stays within _bufSize,
    // as write() does.
    void append(const char* data, size_t length)
    {
        std::memcpy(_recBuf.get() + _dataSize, data, length);
        _dataSize += length;
    }

    void checkNotFlushed() const
    {
        if (_flush) {
            ORVIK_THROW(orvik::exception::Exception, "already flush [%s]", _fd.getPath().c_str());
        }
    }

    // Declared before _fd because members are initialised in this order: a record limit that is
    // too large throws before the file is opened or created. _recBuf also takes its size from it.
    size_t _bufSize;
    orvik::ScopedFd _fd;
    std::unique_ptr<VarRecordHeader> _pHeader;
    size_t _maxRecordSize;
    std::unique_ptr<char[]> _recBuf;
    size_t _dataSize = 0;
    // Counts the records of the whole file, including those already there when it was reopened.
    uint64_t _wrNum = 0;
    uint32_t _recCrc = 0;
    bool _flush = false;
    // Length of a reopened file when it was reopened; empty for a file created here.
    std::optional<uint64_t> _reopenedSize;
    // Lets the destructor tell whether an exception raised during the writer's life is unwinding
    // the stack.
    int _uncaughtAtStart = std::uncaught_exceptions();
};

// O_EXCL makes opening fail if the file exists, so the file belongs to this writer and the
// destructor may delete it.
BaseVarRecordWrite::BaseVarRecordWrite(const orvik::Path& path, std::unique_ptr<VarRecordHeader> header,
                                       size_t recMaxLen, mode_t mode)
    : _impl(std::make_unique<Impl>(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode, recMaxLen))
{
    _impl->_pHeader = std::move(header);
    // Records start behind the header area, which is left unwritten until flush().
    _impl->_fd.lseek(IndexHeader::LENGTH, SEEK_SET);
}

// Reopens an existing file for append. It is opened for reading too, because the committed records
// are read back and checked, which costs time in proportion to their size.
BaseVarRecordWrite::BaseVarRecordWrite(const orvik::Path& path, const VarRecordHeaderLoader& loader, size_t recMaxLen)
    : _impl(std::make_unique<Impl>(path, O_RDWR | O_CLOEXEC, 0, recMaxLen))
{
    Impl& impl = *_impl;
    impl._pHeader = loader(impl._fd);
    impl._wrNum = impl._pHeader->getRecNum();
    impl._recCrc = impl._pHeader->getRecCrc();

    // Only the records the header counts were committed: bytes behind them are an append that
    // failed or was killed before its header was written, and are cut off.
    uint32_t crc = 0;
    impl._fd.lseek(IndexHeader::LENGTH, SEEK_SET);
    BufInfo record(recMaxLen);
    for (uint64_t i = 0; i < impl._wrNum; ++i) {
        // Past the end of the file advance() returns without changing crc, so missing records show
        // up in the comparison below.
        record.advance(impl._fd, crc);
    }
    // Checked before the truncation, so a file whose records do not match its header is left as it
    // is.
    if (crc != impl._recCrc) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid record crc[%u][%u], [%s]", crc, impl._recCrc, path.c_str());
    }
    // The offset just behind the last counted record, where new ones go. Two records of 10 and 20
    // bytes end at IndexHeader::LENGTH + 14 + 24.
    const uint64_t position = impl._fd.lseek(0, SEEK_CUR);
    if (impl._fd.getSize() > position) {
        ORVIK_LOG_WARNING("cut uncommitted records of [%s] at [%lu]", path.c_str(),
                          static_cast<unsigned long>(position));
        if (::ftruncate(impl._fd.get(), static_cast<off_t>(position)) != 0) {
            ORVIK_THROW_ERRNO("failed to truncate[%s]", path.c_str());
        }
    }
    impl._reopenedSize = position;
}

// Undoes an append that was not flushed. During stack unwinding it leaves the file alone; the tail
// left on a reopened file is cut at the next reopening. Comparing exception counts, instead of
// asking whether there is one, keeps the cleanup working for a writer created and destroyed while
// an older exception is in flight.
BaseVarRecordWrite::~BaseVarRecordWrite()
{
    if (!_impl || _impl->_flush || std::uncaught_exceptions() > _impl->_uncaughtAtStart) {
        return;
    }
    const orvik::Path& path = getPath();
    ORVIK_LOG_ERROR("VarRecordWrite destructed but NOT flushed yet. [fd.path=%s]", path.c_str());
    // A file created here is removed; a reopened one is cut back to its old length, which matches
    // the header since that changes only in flush().
    if (!_impl->_reopenedSize) {
        if (orvik::os::unlink(path.c_str()) != 0) {
            ORVIK_LOG_ERROR("failed to remove unflushed file[%s], errno[%d]", path.c_str(), errno);
        }
    } else if (::ftruncate(_impl->_fd.get(), static_cast<off_t>(*_impl->_reopenedSize)) != 0) {
        ORVIK_LOG_ERROR("failed to truncate unflushed file[%s], errno[%d]", path.c_str(), errno);
    }
}

void BaseVarRecordWrite::write(const char* rec, uint32_t length)
{
    Impl& impl = *_impl;
    impl.checkNotFlushed();
    char prefix[PrefixSize];
    storeBigEndian(prefix, length);
    if (length > impl._maxRecordSize) {
        // A record above the declared limit goes straight to the file, so the buffer need not grow
        // for it. What is buffered must go first to keep the file and the CRC in record order.
        impl.writeOutBuffer();
        impl._recCrc = orvik::crc32(impl._recCrc, prefix, sizeof(prefix));
        impl._recCrc = orvik::crc32(impl._recCrc, rec, length);
        impl._fd.write(prefix, sizeof(prefix));
        impl._fd.write(rec, length);
    } else {
        // With a buffer of 1000 bytes and 900 in use, a 96-byte record still fits with its prefix;
        // one of 97 bytes makes 1001 and empties the buffer first.
        if (impl._dataSize + length + PrefixSize > impl._bufSize) {
            impl.writeOutBuffer();
            if (impl._bufSize < length + PrefixSize) {
                impl._bufSize = ceilToMB(length) + PrefixSize;
                // The old buffer can be dropped because writeOutBuffer() has just emptied it.
                impl._recBuf = std::make_unique_for_overwrite<char[]>(impl._bufSize);
            }
        }
        impl.append(prefix, sizeof(prefix));
        impl.append(rec, length);
    }
    ++impl._wrNum;
}

// Writes the remaining records before the header that counts them, so a failure in between leaves
// the old header in place. Returns the number of records in the file.
uint64_t BaseVarRecordWrite::flush(bool isFsync)
{
    Impl& impl = *_impl;
    impl.checkNotFlushed();
    impl.writeOutBuffer();
    std::optional<std::string> committed;
    if (impl._reopenedSize) {
        // Copied before the setters below change the header; for a file created here it stays
        // empty.
        committed.emplace(impl._pHeader->output(), impl._pHeader->size());
    }
    impl._pHeader->setRecNum(impl._wrNum);
    impl._pHeader->setRecCrc(impl._recCrc);
    commitHeader(impl._fd, committed, std::string_view(impl._pHeader->output(), impl._pHeader->size()), isFsync);
    impl._fd.lseek(0, SEEK_END);
    // Set last: if anything above throws, the writer still counts as unflushed and the destructor
    // cleans up.
    impl._flush = true;
    return impl._wrNum;
}

const orvik::Path& BaseVarRecordWrite::getPath() const
{
    return _impl->_fd.getPath();
}

void BaseVarRecordWrite::fsync() const
{
    _impl->_fd.fsync();
}

size_t BaseVarRecordWrite::getBufSize() const
{
    return _impl->_bufSize;
}

BufInfo::BufInfo(size_t maxRecordSize) : _maxRecordSize(maxRecordSize) {}

// Loads the record at the file's current offset and adds its prefix and body to crc. At the end of
// the file, or for a zero length, the size becomes 0, which data() later reports as corrupt; a
// zero length still enters the CRC.
void BufInfo::advance(const orvik::ScopedFd& fd, uint32_t& crc)
{
    char prefix[PrefixSize];
    const size_t cbRead = fd.read(prefix, sizeof(prefix));
    if (cbRead == 0) {
        _curDataSize = 0;
        return;
    }
    if (cbRead != sizeof(prefix)) {
        ORVIK_THROW(orvik::exception::DataCorrupt,
                    "impossible case: there should be data here: nextRecordSize[%zd], cbRead[%zd]",
                    static_cast<ssize_t>(sizeof(prefix)), static_cast<ssize_t>(cbRead));
    }
    crc = orvik::crc32(crc, prefix, sizeof(prefix));
    const uint32_t length = loadBigEndian<uint32_t>(prefix);
    if (length == 0) {
        _curDataSize = 0;
        return;
    }

    // Give up a buffer grown for an oversized record at the next ordinary one.
    if (_bufSize < length || (_bufSize > _maxRecordSize && length < _maxRecordSize)) {
        // A damaged length must not make us allocate more than the file still holds.
        const uint64_t fileSize = fd.getSize();
        // The min keeps the subtraction from wrapping when the offset lies beyond the end of the
        // file.
        const uint64_t available = fileSize - std::min(fileSize, fd.lseek(0, SEEK_CUR));
        if (available < length) {
            throwCutShort(length, available);
        }
        // With a limit of 100 and a buffer of 5000 bytes, a 40-byte record brings the buffer down
        // to 40 bytes, while one of exactly 100 keeps it at 5000.
        _buf = std::make_unique<char[]>(length);
        _bufSize = length;
    }
    const size_t bodyRead = fd.read(_buf.get(), length);
    if (bodyRead != length) {
        throwCutShort(length, bodyRead);
    }
    crc = orvik::crc32(crc, _buf.get(), length);
    _curDataSize = length;
}

// While _idx is below _recNum, _buf holds record _idx and _checkCrc covers records 0 to _idx. The
// loader needs the open file and _recNum needs the header, so the order of the members matters.
struct VarRecordIterator::Impl {
    Impl(const orvik::Path& path, size_t maxRecordSize, const VarRecordHeaderLoader& loader)
        : _fd(path, O_RDONLY | O_CLOEXEC), _pHeader(loader(_fd)), _recNum(_pHeader->getRecNum()), _buf(maxRecordSize)
    {}

    orvik::ScopedFd _fd;
    std::unique_ptr<VarRecordHeader> _pHeader;
    uint64_t _idx = 0;
    uint64_t _recNum;
    uint32_t _checkCrc = 0;
    BufInfo _buf;
};

// Without an Impl the iterator counts as finished: isEnd() is true and size() is 0, while the
// other accessors and advance() throw.
VarRecordIterator::VarRecordIterator() = default;

VarRecordIterator::VarRecordIterator(const orvik::Path& path, size_t maxRecordSize, const VarRecordHeaderLoader& loader)
{
    checkMaxRecordSize(maxRecordSize);
    _impl = std::make_unique<Impl>(path, maxRecordSize, loader);
    _impl->_fd.lseek(IndexHeader::LENGTH, SEEK_SET);
    // The first record is loaded at once so that data() works before any advance(). With no
    // records nothing is read and no CRC is compared.
    if (_impl->_recNum > 0) {
        _impl->_buf.advance(_impl->_fd, _impl->_checkCrc);
    }
}

VarRecordIterator::VarRecordIterator(VarRecordIterator&&) noexcept = default;
VarRecordIterator& VarRecordIterator::operator=(VarRecordIterator&&) noexcept = default;
VarRecordIterator::~VarRecordIterator() = default;

const VarRecordIterator::Impl& VarRecordIterator::_checkedImpl() const
{
    if (!_impl) {
        ORVIK_THROW(orvik::exception::Exception, "iterator is empty");
    }
    return *_impl;
}

std::string VarRecordIterator::data() const
{
    const Impl& impl = _checkedImpl();
    if (impl._idx == impl._recNum) {
        ORVIK_THROW(orvik::exception::Exception, "[%s] can not read since EOF of data ", impl._fd.getPath().c_str());
    }
    // Size 0 means that the file ended before this record or that its stored length was zero.
    if (impl._buf.size() == 0) {
        ORVIK_THROW(orvik::exception::Exception, "data may be corrupted to parse: _curDataSize[%zd]",
                    static_cast<ssize_t>(impl._buf.size()));
    }
    return impl._buf.record();
}

// Moves to the next record and compares the CRC on reaching the end. With three records the
// constructor loads record 0, two calls load records 1 and 2, and the third call reads nothing and
// does the comparison. A caller that stops earlier gets no CRC check.
void VarRecordIterator::advance()
{
    _checkedImpl();
    Impl& impl = *_impl;
    // Past the last record there is nothing the header vouches for.
    if (impl._idx == impl._recNum) {
        ORVIK_THROW(orvik::exception::Exception, "[%s] can not read since EOF of data ", impl._fd.getPath().c_str());
    }
    // Only records the header counts are read: bytes behind them take no part in the CRC.
    if (impl._idx + 1 < impl._recNum) {
        impl._buf.advance(impl._fd, impl._checkCrc);
    }
    // Moved only after the read has succeeded, so a failed read leaves the index where it was.
    ++impl._idx;
    if (impl._idx == impl._recNum && impl._checkCrc != impl._pHeader->getRecCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid record crc[%s][%u][%u]", impl._fd.getPath().c_str(),
                    impl._pHeader->getRecCrc(), impl._checkCrc);
    }
}

bool VarRecordIterator::isEnd() const
{
    return !_impl || _impl->_idx == _impl->_recNum;
}

uint64_t VarRecordIterator::size() const
{
    return _impl ? _impl->_recNum : 0;
}

uint64_t VarRecordIterator::index() const
{
    return _checkedImpl()._idx;
}

uint32_t VarRecordIterator::bufSize() const
{
    return _checkedImpl()._buf.getBufSize();
}

const orvik::Path& VarRecordIterator::getPath() const
{
    return _checkedImpl()._fd.getPath();
}

} // namespace DedupEngine
