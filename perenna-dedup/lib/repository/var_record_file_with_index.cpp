/*
 * Writes and reads files of variable-length records whose lengths sit in a block after the bodies.
 * The writer gathers bodies in a buffer while it tracks their running CRC, end offset and sizes,
 * and flush turns that state into the size block and the header. The reader loads the sizes first
 * and then walks the bodies in batches, using the sizes to find where each record ends. The
 * iterator opens a file, obtains its header through the caller's loader and wraps a reader. Writer
 * and reader both depend on the position of a shared descriptor, so the order of seeks, reads and
 * writes matters.
 */
#include "repository/var_record_file_with_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

namespace {

// Bounds the memory of a CRC check, whatever the length of the range.
constexpr size_t CrcPieceSize = 65536;

// Writer and iterator size their buffers by the same rule, so a record of the maximum length fits
// whole. A maximum of 1000 gives 4000 and is raised to 65536; a maximum of 20000 gives 80000.
size_t bufferSizeFor(size_t maxRecordSize)
{
    return std::max(IndexVarRecordWrite::MAX_REC_NUM * maxRecordSize, IndexVarRecordWrite::MIN_BUF_SIZE);
}

[[noreturn]] void throwBadSizeBlock(const orvik::ScopedFd& fd, uint64_t offset, uint64_t recNum, uint64_t fileSize)
{
    ORVIK_THROW(orvik::exception::DataCorrupt, "invalid size block[%s], offset[%lu], recNum[%lu], file size[%lu]",
                fd.getPath().c_str(), static_cast<unsigned long>(offset), static_cast<unsigned long>(recNum),
                static_cast<unsigned long>(fileSize));
}

// Both CRCs of a flushed file, as the header records them.
void verifyFileCrcs(const std::shared_ptr<orvik::ScopedFd>& fd, const IndexVarRecordHeader& header)
{
    // This offset is both the end of the bodies and the start of the size block, so the two
    // checked ranges meet without a gap.
    const uint64_t sizeBlockOffset = header.getSizeBlockOffset();
    verifyCrc(fd, IndexHeader::LENGTH, sizeBlockOffset, header.getRecCrc());
    verifyCrc(fd, sizeBlockOffset, sizeBlockOffset + IndexVarRecordWrite::REC_SIZE_LEN * header.getRecNum(),
              header.getSizeBlockCrc());
}

} // namespace

RecordSizesBlock::RecordSizesBlock(std::shared_ptr<orvik::ScopedFd> fd) : _pFd(std::move(fd)) {}

RecordSizesBlock::RecordSizesBlock(std::shared_ptr<orvik::ScopedFd> fd, uint64_t recNum, uint64_t offset)
    : _pFd(std::move(fd))
{
    // Checked before the sizes are allocated: a damaged header must not decide how much we take.
    const uint64_t fileSize = _pFd->getSize();
    // The offset is compared with the file size first, so the subtraction cannot wrap, and
    // dividing the remainder avoids overflow from multiplying an untested count. With a file of
    // 100 bytes and offset 80, (100 - 80) / 4 allows 5 records and a count of 6 is refused.
    if (offset < IndexHeader::LENGTH || offset > fileSize || recNum > std::numeric_limits<uint32_t>::max() ||
        recNum > (fileSize - offset) / IndexVarRecordWrite::REC_SIZE_LEN) {
        throwBadSizeBlock(*_pFd, offset, recNum, fileSize);
    }
    _recNum = static_cast<uint32_t>(recNum);
    std::vector<char> raw(IndexVarRecordWrite::REC_SIZE_LEN * _recNum);
    if (!raw.empty()) {
        _pFd->securePread(raw.data(), raw.size(), offset);
    }
    _sizeVec.reserve(_recNum);
    for (uint32_t i = 0; i < _recNum; ++i) {
        _sizeVec.push_back(loadBigEndian<uint32_t>(raw.data() + IndexVarRecordWrite::REC_SIZE_LEN * i));
    }
}

// Throws InvalidArgument for an index equal to the count. The reader's advance and moveIdxTo rely
// on this to refuse the end.
uint32_t RecordSizesBlock::getRecordSize(uint32_t idx) const
{
    if (idx >= _recNum || idx >= _sizeVec.size()) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "Access not exists recIdx. [recIdx=%u, _recNum=%u, _sizeVec.size()=%zu]", idx, _recNum,
                    _sizeVec.size());
    }
    return _sizeVec[idx];
}

void RecordSizesBlock::addRecordSize(uint32_t size)
{
    _sizeVec.push_back(size);
    ++_recNum;
}

// The result is relative to the first body, so a caller adds the header length to get a file
// offset. Sizes 10, 20 and 5 give 30 for index 2. An index past the end is clamped and yields the
// total of all sizes. The cost grows with the index, as nothing is cached.
uint64_t RecordSizesBlock::getRecordOffset(uint32_t idx) const
{
    const auto end = _sizeVec.begin() + std::min<size_t>(idx, _sizeVec.size());
    uint64_t offset = 0;
    for (auto it = _sizeVec.begin(); it != end; ++it) {
        offset += *it;
    }
    return offset;
}

// Writes at the current position, so the last bodies must already have been written out.
void RecordSizesBlock::flush(IndexVarRecordHeader& header)
{
    std::vector<char> raw(IndexVarRecordWrite::REC_SIZE_LEN * _sizeVec.size());
    for (size_t i = 0; i < _sizeVec.size(); ++i) {
        storeBigEndian(raw.data() + IndexVarRecordWrite::REC_SIZE_LEN * i, _sizeVec[i]);
    }
    if (!raw.empty()) {
        _pFd->write(raw.data(), raw.size());
    }
    header.setSizeBlockCrc(orvik::crc32(0, raw.data(), raw.size()));
}

void verifyCrc(std::shared_ptr<orvik::ScopedFd> fd, uint64_t startOffset, uint64_t endOffset, uint32_t targetCrc)
{
    if (endOffset < startOffset) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "endOffset < startOffset [endOffset=%lu, startOffset=%lu]",
                    static_cast<unsigned long>(endOffset), static_cast<unsigned long>(startOffset));
    }
    // An empty range gives an empty piece and skips the loop, leaving a CRC of 0 to compare with
    // the target.
    std::vector<char> piece(std::min<uint64_t>(CrcPieceSize, endOffset - startOffset));
    uint32_t crc = 0;
    for (uint64_t offset = startOffset; offset < endOffset;) {
        // A range of 100000 bytes is taken as 65536 and then 34464, if each read returns what was
        // asked.
        const size_t wanted = std::min<uint64_t>(piece.size(), endOffset - offset);
        const size_t got = fd->pread(piece.data(), wanted, offset);
        // A short read is accepted, since the offset moves by what arrived. Zero bytes would leave
        // the offset in place and loop forever, so it is reported as a truncated file.
        if (got == 0) {
            ORVIK_THROW(
                orvik::exception::DataCorrupt, "file ends before crc range [offset=%lu, endOffset=%lu, path=%s]",
                static_cast<unsigned long>(offset), static_cast<unsigned long>(endOffset), fd->getPath().c_str());
        }
        crc = orvik::crc32(crc, piece.data(), got);
        offset += got;
    }
    if (crc != targetCrc) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid crc [fileCrc=%u, targetCrc=%u, path=%s]", crc, targetCrc,
                    fd->getPath().c_str());
    }
}

// State of one writing session. For an append, _path is the final name while _pFd refers to the
// staged copy.
struct IndexVarRecordWrite::Impl {
    Impl(const orvik::Path& path, size_t recMaxLen) : _path(path)
    {
        if (recMaxLen > MAX_REC_SIZE) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "invalid record len [%zu] max[%zu], [%s]", recMaxLen,
                        MAX_REC_SIZE, path.c_str());
        }
        _bufSize = bufferSizeFor(recMaxLen);
        _recBuf = std::make_unique_for_overwrite<char[]>(_bufSize);
    }

    // A copy of the flushed file beside it, with its mode, to append to.
    void stageCopy()
    {
        const orvik::ScopedFd original(_path, O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (::fstat(original.get(), &st) != 0) {
            ORVIK_THROW_ERRNO("failed to fstat[%s]", _path.c_str());
        }
        // Copies left by killed appenders go first; the creating descriptor (locked while the
        // append lives) is the one written.
        _staging = std::make_unique<orvik::ScopedTempFile>(orvik::Path(_path).concat(".append.XXXXXX"));
        // _pFd takes over the descriptor for writing, while _staging keeps the temporary path for
        // the later rename.
        _pFd = std::make_shared<orvik::ScopedFd>(_staging->releaseFileDescripter(), _staging->getPath());
        if (::fchmod(_pFd->get(), st.st_mode & 07777) != 0) {
            ORVIK_THROW_ERRNO("failed to chmod[%s]", _staging->getPath().c_str());
        }
        copyFd(original, *_pFd, 0);
        // The header loader is handed this descriptor next, so it starts from the beginning
        // wherever the copy ended.
        _pFd->lseek(0, SEEK_SET);
    }

    // Extends the CRC from batch to batch, so _recCrc covers all bodies written out so far as one
    // stream. _recordsEndOffset moves by the same amount and thus marks where the size block will
    // go.
    void writeOutBuffer()
    {
        if (_dataSize > 0) {
            _recCrc = orvik::crc32(_recCrc, _recBuf.get(), _dataSize);
            _pFd->write(_recBuf.get(), _dataSize);
            _recordsEndOffset += _dataSize;
            _dataSize = 0;
        }
    }

    void checkNotFlushed() const
    {
        if (_isFlushed) {
            ORVIK_THROW(orvik::exception::Exception, "already flush [%s]", _path.c_str());
        }
    }

    const orvik::Path _path;
    // Null for a newly created file. The destructor and flush use this to tell a new file from an
    // append.
    std::unique_ptr<orvik::ScopedTempFile> _staging;
    std::shared_ptr<orvik::ScopedFd> _pFd;
    std::unique_ptr<IndexVarRecordHeader> _pHeader;
    size_t _bufSize = 0;
    std::unique_ptr<char[]> _recBuf;
    size_t _dataSize = 0;
    // Counts all records, including those a reopened file already had.
    uint64_t _wrNum = 0;
    uint32_t _recCrc = 0;
    uint64_t _recordsEndOffset = IndexHeader::LENGTH;
    std::unique_ptr<RecordSizesBlock> _pRecSizeBlock;
    bool _isFlushed = false;
    // Compared in the destructor to detect unwinding. A writer created while one exception is
    // already in flight starts at 1, so a count of 2 is what signals a newer one.
    const int _uncaughtAtStart = std::uncaught_exceptions();
};

IndexVarRecordWrite::IndexVarRecordWrite(const orvik::Path& path, std::unique_ptr<IndexVarRecordHeader> header,
                                         size_t recMaxLen, mode_t mode)
    : _impl(std::make_unique<Impl>(path, recMaxLen))
{
    Impl& impl = *_impl;
    impl._pFd = std::make_shared<orvik::ScopedFd>(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    impl._pHeader = std::move(header);
    impl._pRecSizeBlock = std::make_unique<RecordSizesBlock>(impl._pFd);
    // Leaves room for the header, which flush fills in once the count, offset and CRCs are known.
    impl._pFd->lseek(IndexHeader::LENGTH, SEEK_SET);
}

IndexVarRecordWrite::IndexVarRecordWrite(const orvik::Path& path, const IndexVarRecordHeaderLoader& loader,
                                         size_t recMaxLen, bool initCheckCrc)
    : _impl(std::make_unique<Impl>(path, recMaxLen))
{
    Impl& impl = *_impl;
    impl.stageCopy();
    impl._pHeader = loader(*impl._pFd);
    // Count, body CRC and end offset resume from the stored header, so flush describes old and new
    // records together.
    impl._wrNum = impl._pHeader->getRecNum();
    impl._recCrc = impl._pHeader->getRecCrc();
    impl._recordsEndOffset = impl._pHeader->getSizeBlockOffset();
    impl._pRecSizeBlock = std::make_unique<RecordSizesBlock>(impl._pFd, impl._wrNum, impl._recordsEndOffset);
    if (initCheckCrc) {
        verifyFileCrcs(impl._pFd, *impl._pHeader);
    }
    // New bodies overwrite the old size block in the copy. Its sizes are already in memory, and
    // flush writes them again after the last body.
    impl._pFd->lseek(static_cast<int64_t>(impl._recordsEndOffset), SEEK_SET);
}

IndexVarRecordWrite::~IndexVarRecordWrite()
{
    if (_impl->_isFlushed || std::uncaught_exceptions() > _impl->_uncaughtAtStart) {
        return;
    }
    ORVIK_LOG_ERROR("IndexVarRecordWrite destructed but NOT flushed yet. [fd.path=%s]", _impl->_path.c_str());
    // A reopened file was never touched; its staged copy goes with the staging object.
    if (!_impl->_staging && orvik::os::unlink(_impl->_path.c_str()) != 0) {
        ORVIK_LOG_ERROR("failed to remove unflushed file[%s], errno[%d]", _impl->_path.c_str(), errno);
    }
}

// Copies the record into the buffer; bodies reach the file when the next one does not fit, or at
// flush. The length is limited by the buffer size, not by recMaxLen.
void IndexVarRecordWrite::write(const char* rec, uint32_t length)
{
    Impl& impl = *_impl;
    impl.checkNotFlushed();
    if (length > impl._bufSize) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "Write length bigger than buffer max size [cbRec=%u, _bufSize=%zu]", length, impl._bufSize);
    }
    // With 60000 bytes held in a buffer of 65536, a record of 6000 would need 66000, so the held
    // bytes go out first.
    if (impl._dataSize > 0 && impl._dataSize + length > impl._bufSize) {
        impl.writeOutBuffer();
    }
    std::memcpy(impl._recBuf.get() + impl._dataSize, rec, length);
    impl._dataSize += length;
    impl._pRecSizeBlock->addRecordSize(length);
    ++impl._wrNum;
}

uint64_t IndexVarRecordWrite::flush()
{
    Impl& impl = *_impl;
    impl.checkNotFlushed();
    // Must come first: it settles the final body CRC and end offset, and leaves the file position
    // where the size block belongs.
    impl.writeOutBuffer();
    // Set before the remaining steps, so if one of them throws, a second flush is refused instead
    // of writing another size block.
    impl._isFlushed = true;
    impl._pRecSizeBlock->flush(*impl._pHeader);
    impl._pHeader->setSizeBlockOffset(impl._recordsEndOffset);
    impl._pHeader->setRecNum(impl._wrNum);
    impl._pHeader->setRecCrc(impl._recCrc);
    // Nothing follows the size block, even when the old one was longer than what replaced it.
    const uint64_t end = impl._pFd->lseek(0, SEEK_CUR);
    if (::ftruncate(impl._pFd->get(), static_cast<off_t>(end)) != 0) {
        ORVIK_THROW_ERRNO("failed to truncate[%s]", impl._pFd->getPath().c_str());
    }
    // The header goes in last, after the size block has supplied its CRC and the other values are
    // set.
    impl._pFd->lseek(0, SEEK_SET);
    impl._pFd->write(impl._pHeader->output(), impl._pHeader->size());
    impl._pFd->lseek(0, SEEK_END);
    // Synced before the rename, so the content of an appended file is on disk before it takes over
    // the old name.
    impl._pFd->fsync();
    if (impl._staging) {
        impl._staging->rename(impl._path);
    }
    return impl._wrNum;
}

const orvik::Path& IndexVarRecordWrite::getPath() const
{
    return _impl->_path;
}

void IndexVarRecordWrite::fsync() const
{
    _impl->_pFd->fsync();
}

// Members are initialised in their declared order, so the size block is validated before
// _totalRecSize is computed. That check ensures the offset is at least the header length, and the
// subtraction cannot wrap. An offset of 300 past the header gives 300 bytes of bodies.
IndexVarRecordReader::IndexVarRecordReader(std::shared_ptr<orvik::ScopedFd> fd,
                                           std::shared_ptr<const IndexVarRecordHeader> header, size_t bufSize)
    : _pFd(std::move(fd)), _pHeader(std::move(header)),
      _pRecSizeBlock(std::make_unique<RecordSizesBlock>(_pFd, _pHeader->getRecNum(), _pHeader->getSizeBlockOffset())),
      _bufSize(bufSize), _space(std::make_unique_for_overwrite<char[]>(_bufSize)),
      _totalRecSize(_pHeader->getSizeBlockOffset() - IndexHeader::LENGTH)
{
    _pFd->lseek(IndexHeader::LENGTH, SEEK_SET);
    // Loads the first batch, so record() works without a prior advance().
    _bacthRead();
}

uint64_t IndexVarRecordReader::_filePosition() const
{
    return _pFd->lseek(0, SEEK_CUR);
}

// Moves the unread tail to the front of the buffer and fills the rest from the file. With a full
// buffer of 100 bytes and _bufOff at 80, the last 20 move to the front and up to 80 more are read.
// _readOffset counts body bytes up to the file position, not up to the current record.
void IndexVarRecordReader::_bacthRead()
{
    if (_dataSize < _bufOff) {
        ORVIK_THROW(orvik::exception::Exception, "[%s] impossible case: file offset[%lu], _dataSize[%zu], _bufOff[%zu]",
                    _pFd->getPath().c_str(), static_cast<unsigned long>(_filePosition()), _dataSize, _bufOff);
    }
    const size_t tail = _dataSize - _bufOff;
    if (tail > 0 && _bufOff > 0) {
        // Source and destination overlap when the tail is longer than the consumed part, hence
        // memmove.
        std::memmove(_space.get(), _space.get() + _bufOff, tail);
    }
    _bufOff = 0;
    _dataSize = tail;
    // The second bound stops the read at the end of the bodies, so size block bytes are not taken
    // for record data.
    const size_t amount = std::min<uint64_t>(_bufSize - tail, _totalRecSize - _readOffset);
    if (amount == 0) {
        return;
    }
    const size_t got = _pFd->read(_space.get() + tail, amount);
    _readOffset += got;
    _dataSize += got;
    // At the end index there is no next record whose size could be asked for. Otherwise the
    // current record must now be wholly in the buffer.
    if (_recIdx != _pRecSizeBlock->size() && _dataSize < _pRecSizeBlock->getRecordSize(_recIdx)) {
        ORVIK_THROW(orvik::exception::DataCorrupt,
                    "[%s] data may be corrupted to parse: file offset[%lu], _dataSize[%zu], _bufOff[%zu]",
                    _pFd->getPath().c_str(), static_cast<unsigned long>(_filePosition()), _dataSize, _bufOff);
    }
}

std::string IndexVarRecordReader::record() const
{
    if (_dataSize < _bufOff) {
        ORVIK_THROW(orvik::exception::Exception, "impossible case: buffer offset[%zu], buffer size[%zu]", _bufOff,
                    _dataSize);
    }
    // A zero-length record also yields an empty string, so the index, not the result, tells
    // whether the end was reached.
    if (_recIdx == _pRecSizeBlock->size()) {
        return {};
    }
    const uint32_t size = _pRecSizeBlock->getRecordSize(_recIdx);
    if (_dataSize - _bufOff < size) {
        ORVIK_THROW(orvik::exception::Exception, "data may be corrupted to parse: _bufOff[%zu], _dataSize[%zu]",
                    _bufOff, _dataSize);
    }
    return std::string(_space.get() + _bufOff, size);
}

void IndexVarRecordReader::advance()
{
    // At the end this refuses the index, before anything moves.
    const uint32_t size = _pRecSizeBlock->getRecordSize(_recIdx);
    _bufOff += size;
    ++_recIdx;
    if (_dataSize < _bufOff) {
        ORVIK_THROW(orvik::exception::Exception, "impossible case: buffer offset[%zu], buffer size[%zu]", _bufOff,
                    _dataSize);
    }
    // The last record has been passed: nothing is left to load, and asking for a size here would
    // throw.
    if (_recIdx == _pRecSizeBlock->size()) {
        return;
    }
    if (_dataSize - _bufOff < _pRecSizeBlock->getRecordSize(_recIdx)) {
        _bacthRead();
    }
}

void IndexVarRecordReader::moveIdxTo(uint32_t idx)
{
    // Called for its range check alone; a bad index throws before any reader state changes.
    _pRecSizeBlock->getRecordSize(idx);
    _recIdx = idx;
    _readOffset = _pRecSizeBlock->getRecordOffset(idx);
    // Drops the buffer even if the target record is already in it, so each jump costs a seek and a
    // new read.
    _bufOff = 0;
    _dataSize = 0;
    _pFd->lseek(static_cast<int64_t>(IndexHeader::LENGTH + _readOffset), SEEK_SET);
    _bacthRead();
}

// The member order matters: the loader needs the open descriptor, and the reader needs both the
// descriptor and the header.
struct IndexVarRecordIterator::Impl {
    Impl(const orvik::Path& path, size_t maxRecordSize, const IndexVarRecordHeaderLoader& loader)
        : _pFd(std::make_shared<orvik::ScopedFd>(path, O_RDONLY | O_CLOEXEC)), _pHeader(loader(*_pFd)),
          _reader(_pFd, _pHeader, bufferSizeFor(maxRecordSize)), _recNum(static_cast<uint32_t>(_pHeader->getRecNum()))
    {}

    std::shared_ptr<orvik::ScopedFd> _pFd;
    std::shared_ptr<const IndexVarRecordHeader> _pHeader;
    IndexVarRecordReader _reader;
    // The reader's size block has made sure the count fits.
    uint32_t _recNum;
};

IndexVarRecordIterator::IndexVarRecordIterator(const orvik::Path& path, size_t maxRecordSize,
                                               const IndexVarRecordHeaderLoader& loader, bool initCheckCrc)
{
    // Checked before Impl sizes its buffer, which limits that allocation to 4 x 1048576 bytes.
    if (maxRecordSize > IndexVarRecordWrite::MAX_REC_SIZE) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "[%s] max record size can not exceed %zu. [record size=%zu]",
                    path.c_str(), IndexVarRecordWrite::MAX_REC_SIZE, maxRecordSize);
    }
    _impl = std::make_unique<Impl>(path, maxRecordSize, loader);
    // The reader has already loaded its first batch by now. The check reads by explicit offset, so
    // it does not disturb the position the reader continues from.
    if (initCheckCrc) {
        verifyFileCrcs(_impl->_pFd, *_impl->_pHeader);
    }
}

IndexVarRecordIterator::~IndexVarRecordIterator() = default;

std::string IndexVarRecordIterator::data() const
{
    // The reader would return an empty string here, which could pass for a zero-length record.
    if (isEnd()) {
        ORVIK_THROW(orvik::exception::Exception, "[%s] can not read since EOF of data ", getPath().c_str());
    }
    return _impl->_reader.record();
}

// At the end this throws InvalidArgument from the size lookup, so callers test isEnd() first.
void IndexVarRecordIterator::advance()
{
    _impl->_reader.advance();
}

void IndexVarRecordIterator::moveIdxTo(uint32_t idx)
{
    _impl->_reader.moveIdxTo(idx);
}

// True at once for a file without records, where index and count are both 0.
bool IndexVarRecordIterator::isEnd() const
{
    return _impl->_reader.index() == _impl->_recNum;
}

uint32_t IndexVarRecordIterator::size() const
{
    return _impl->_recNum;
}

uint32_t IndexVarRecordIterator::index() const
{
    return _impl->_reader.index();
}

const orvik::Path& IndexVarRecordIterator::getPath() const
{
    return _impl->_pFd->getPath();
}

} // namespace DedupEngine
