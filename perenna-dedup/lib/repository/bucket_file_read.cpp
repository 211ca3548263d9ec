/*
 * Opens one bucket file, takes its mode and chunk sizes from the header area, and serves stored
 * chunks as they lie in the file, without decompression or decryption. A compressed bucket finds a
 * chunk through the size table, an uncompressed one by a fixed stride, and several methods accept
 * just one of the two layouts. Behind the chunks lies the check part, CRCs or parity: checkRead
 * tests single reads against the CRCs, checkIntegrity tests the whole file against either. The CRC
 * table is loaded on first use and shared by concurrent readers.
 */
#include "zelmdedup-engine/repository/bucket_file_read.h"

#include <algorithm>
#include <cstring>

#include "orvik/authinfo.h"
#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/util/sequence_id.h"
#include "repository/bucket_check_part.h"
#include "transfer_data.pb.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

std::shared_ptr<IoHelper> makeLocalIoHelper()
{
    return IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                             IoHelper::Mode::Default, std::nullopt);
}

std::shared_ptr<IoHelper> checkedIoHelper(std::shared_ptr<IoHelper> ioHelper)
{
    if (!ioHelper) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid unset object");
    }
    return ioHelper;
}

// Whether the file holds exactly `expected` at `offset`.
bool storedBytesEqual(const orvik::ScopedIo& io, uint64_t offset, const char* expected, size_t length)
{
    const auto stored = std::make_unique_for_overwrite<char[]>(length);
    // A short read counts as a difference, and an empty expectation matches without any IO.
    return length == 0 ||
           (io.pread(stored.get(), length, offset) == length && std::memcmp(stored.get(), expected, length) == 0);
}

} // namespace

BucketFileRead::BucketFileRead(const orvik::Path& poolPath, uint8_t streamID, uint64_t bukID)
    : BucketFileRead(poolPath, streamID, bukID, makeLocalIoHelper())
{}

// The header decides what else is taken from the file: sizes for a compressed bucket, a key id for
// an encrypted one, the table's CRC if chunk CRCs are on. _mode is set before the mode tests are
// asked.
BucketFileRead::BucketFileRead(const orvik::Path& poolPath, uint8_t streamID, uint64_t bukID,
                               std::shared_ptr<IoHelper> ioHelper, const std::optional<uint64_t>& seqId)
    : _ioHelper(checkedIoHelper(std::move(ioHelper)))
{
    const orvik::Path path = getBucketFilePath(poolPath, streamID, bukID);
    const auto fileType = orvik::Grpc::DataChannel::RequestFileType::Bucket;
    // A definite sequence id asks for exactly that one; an absent id or AnySequenceId goes through
    // the cached lookup.
    if (seqId.has_value() && *seqId != IoHelper::AnySequenceId) {
        _pFd = _ioHelper->getScopedFdReader(path, *seqId, fileType);
    } else {
        _pFd = _ioHelper->getCachedSequenceIdScopedIoReader(path, fileType);
    }

    const BucketFileHeader header(*_pFd);
    const uint32_t chunkNum = header.getChunkNum();
    _mode = header.getMode();
    if (hasCompress()) {
        _pChunkSizeKeeper =
            std::make_unique<const ChunkSizeKeeper>(parseChunkSize(*_pFd, chunkNum, header.getChunkSizeCrc()));
        // The CRC table has entries for these chunks alone: with 100 chunks of which 30 are
        // compacted, 70 remain and the table is 280 bytes long.
        _nonEmptyChunkNum = chunkNum - _pChunkSizeKeeper->getPrecedingCompactedChunkCount(chunkNum);
    } else if (chunkNum > BUCKET_MAX_CHUNK_NUM) {
        // The count sizes every offset of an uncompressed bucket; it must fit the chunk index.
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunkNum[%u]", chunkNum);
    }
    _ckNum = static_cast<uint16_t>(chunkNum);
    if (hasEncrypt()) {
        _keyId = header.getKeyId();
    }
    if (isChunkCrcEnabled()) {
        _crcOfChunkCrc = header.getCrcOfChunkCrc();
    }
}

BucketFileRead::~BucketFileRead() = default;

const orvik::Path& BucketFileRead::getPath() const
{
    return _pFd->getPath();
}

std::optional<uint64_t> BucketFileRead::getSeqId() const
{
    return orvik::SequenceIdUtility::parseSequenceId(getPath().basename().str()).sequenceId;
}

// The check part starts right after the last chunk. A compressed bucket adds up the stored sizes;
// an uncompressed one has a leading reserved unit and then _ckNum equal ones.
uint32_t BucketFileRead::getCheckPartOffset() const
{
    if (hasCompress()) {
        return COMPRESS_RESERVED_LENG + _pChunkSizeKeeper->getTotalSize();
    }
    return RESERVED_LENG * (uint32_t{_ckNum} + 1);
}

uint64_t BucketFileRead::_uncompressedChunkOffset(uint32_t ckIdx) const
{
    // The unit before chunk 0 is reserved: chunk 0 starts at 4096 and chunk 2 at 12288.
    return uint64_t{FIXED_CHUNK_LENGTH} * (uint64_t{ckIdx} + 1);
}

// Past the last chunk lies the check part; reading it as chunk data would return parity bytes.
void BucketFileRead::_checkUncompressedRange(uint32_t ckIdx, uint32_t count) const
{
    // The sum is formed in 64 bits; in 32 bits a large index plus count could wrap and pass.
    if (uint64_t{ckIdx} + count > _ckNum) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk index[%u][%u]", ckIdx, count);
    }
}

// Reads raw bytes from an uncompressed bucket, cbSkip bytes after the start of ckIdx. The span may
// run into the following chunks but must end before the check part. A short read means the file is
// shorter than its header says and is DataCorrupt.
size_t BucketFileRead::read(uint32_t ckIdx, size_t cbSkip, char* stBuf, size_t cbBuf) const
{
    if (hasCompress()) {
        ORVIK_THROW(engine_error::DedupException, "Invalid usage for compressed bucket");
    }
    const uint64_t offset = _uncompressedChunkOffset(ckIdx) + cbSkip;
    if (ckIdx >= _ckNum || offset + cbBuf > getCheckPartOffset()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk range[%u][%zu][%zu]", ckIdx, cbSkip, cbBuf);
    }
    if (cbBuf > 0 && _pFd->pread(stBuf, cbBuf, offset) != cbBuf) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid bucket size [%lu], cdIdx [%u], cbSkip [%zu], cbBuf [%zu]",
                    static_cast<unsigned long>(_pFd->getSize()), ckIdx, cbSkip, cbBuf);
    }
    return cbBuf;
}

// Allocates a buffer for the stored chunks, which lie back to back; a caller walks it with the
// sizes in the returned list.
std::pair<std::unique_ptr<char[]>, std::vector<CompressInfo>> BucketFileRead::read(uint32_t ckIdx, uint32_t count,
                                                                                   bool blAllowInvalid) const
{
    if (!hasCompress()) {
        ORVIK_THROW(engine_error::DedupException, "Invalid usage for non-compressed bucket");
    }
    auto locators = _pChunkSizeKeeper->getChunkLocators(ckIdx, count, blAllowInvalid);
    auto buffer = std::make_unique_for_overwrite<char[]>(locators.length);
    const uint64_t offset = uint64_t{COMPRESS_RESERVED_LENG} + locators.offset;
    if (locators.length > 0 && _pFd->pread(buffer.get(), locators.length, offset) != locators.length) {
        ORVIK_THROW(orvik::exception::DataCorrupt,
                    "Invalid bucket size chunkDataOffset[%lu], chunkDataLength[%u], path[%s]",
                    static_cast<unsigned long>(offset), locators.length, getPath().c_str());
    }
    return {std::move(buffer), std::move(locators.compressInfoList)};
}

// Fills the caller's buffer from either layout. For an uncompressed bucket, where no sizes are
// stored, the list is made of full-length entries, so callers can step through both kinds alike.
std::vector<CompressInfo> BucketFileRead::read(char* buffer, size_t bufferSize, uint32_t ckIdx, uint32_t count,
                                               bool isAllowInvalid) const
{
    uint64_t offset = 0;
    size_t readSize = 0;
    std::vector<CompressInfo> compressInfos;
    if (hasCompress()) {
        auto locators = _pChunkSizeKeeper->getChunkLocators(ckIdx, count, isAllowInvalid);
        offset = uint64_t{COMPRESS_RESERVED_LENG} + locators.offset;
        readSize = locators.length;
        compressInfos = std::move(locators.compressInfoList);
    } else {
        _checkUncompressedRange(ckIdx, count);
        offset = _uncompressedChunkOffset(ckIdx);
        readSize = FIXED_CHUNK_LENGTH * count;
        compressInfos.assign(count, CompressInfo{CompressType::None, static_cast<uint16_t>(FIXED_CHUNK_LENGTH)});
    }
    if (bufferSize < readSize) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "Insufficient bufferSize[%zu] chunkIdx[%u], readSize[%lu], path[%s]", bufferSize, ckIdx,
                    static_cast<unsigned long>(readSize), getPath().c_str());
    }
    if (readSize > 0 && _pFd->pread(buffer, readSize, offset) != readSize) {
        ORVIK_THROW(orvik::exception::DataCorrupt,
                    "Invalid bucket size chunkDataOffset[%lu], chunkDataLength[%zu], path[%s]",
                    static_cast<unsigned long>(offset), readSize, getPath().c_str());
    }
    return compressInfos;
}

// Reads chunks and compares each with its entry in the CRC table. Without chunk CRCs the data
// comes back unchecked; with them, an empty chunk in the range is an error.
std::vector<CompressInfo> BucketFileRead::checkRead(char* buffer, size_t bufferSize, uint32_t ckIdx,
                                                    uint32_t count) const
{
    std::vector<CompressInfo> compressInfos = read(buffer, bufferSize, ckIdx, count, false);
    if (!isChunkCrcEnabled()) {
        // The exchange lets one thread log for this object; the flag guards no other data, so
        // relaxed order is enough.
        if (!_isSkipCrcLogged.exchange(true, std::memory_order_relaxed)) {
            ORVIK_LOG_INFO("Skipping chunkCrc check for Bucket file[%s]", getPath().c_str());
        }
        return compressInfos;
    }
    // An empty request has no entry to look up, and at the end of the bucket the lookup would
    // throw.
    if (compressInfos.empty()) {
        return compressInfos;
    }
    // Compared entry by entry against the stored table, so concurrent readers need no lock.
    const char* golden = _getChunkCrc(ckIdx);
    const char* data = buffer;
    for (const CompressInfo& info : compressInfos) {
        // Refusing empty chunks also keeps golden in step with the data, because they have no
        // table entry.
        if (info.size == 0) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid chunk in range[%u][%u]", ckIdx, count);
        }
        if (info.size > FIXED_CHUNK_LENGTH) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk size[%zu]", size_t{info.size});
        }
        if (orvik::crc32(0, data, info.size) != loadBigEndian<uint32_t>(golden)) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "ChunkCrc check failed for [%u][%u][%s]", ckIdx, count,
                        getPath().c_str());
        }
        data += info.size;
        golden += ChunkCrcStore::ChunkCrcSize;
    }
    return compressInfos;
}

std::pair<uint64_t, uint32_t> BucketFileRead::getReadPos(uint32_t ckIdx, uint32_t count) const
{
    if (!hasCompress()) {
        ORVIK_THROW(engine_error::DedupException, "Invalid usage for non-compressed bucket");
    }
    const auto locators = _pChunkSizeKeeper->getChunkLocators(ckIdx, count, false);
    return {uint64_t{COMPRESS_RESERVED_LENG} + locators.offset, locators.length};
}

uint32_t BucketFileRead::getChunkSize(uint32_t chunkIdx) const
{
    if (!hasCompress()) {
        ORVIK_THROW(engine_error::DedupException, "Invalid usage for non-compressed bucket");
    }
    return _pChunkSizeKeeper->getChunkSize(chunkIdx);
}

uint64_t BucketFileRead::getKeyId() const
{
    if (!hasEncrypt()) {
        ORVIK_THROW(engine_error::DedupException, "Invalid bucket mode[%u] for getKeyId", getMode());
    }
    return _keyId;
}

// Loads the CRC table once for all threads. The acquire load pairs with the release store, so a
// thread that sees the flag also sees the table; the load under the mutex catches a thread that
// waited while another did the work. The table must match the header's CRC before it is published,
// and a failure leaves the flag unset, so a later call tries again.
void BucketFileRead::_initChunkCrc() const
{
    if (_isChunkCrcLoaded.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard lock(_initChunkCrcMutex);
    if (_isChunkCrcLoaded.load(std::memory_order_relaxed)) {
        return;
    }
    const size_t size = size_t{ChunkCrcStore::ChunkCrcSize} * _nonEmptyChunkNum;
    auto table = std::make_unique<char[]>(size);
    const size_t cbRead = size == 0 ? 0 : _pFd->pread(table.get(), size, getCheckPartOffset());
    if (cbRead != size) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Mismatched crc size [%zu][%zu]", cbRead, size);
    }
    if (orvik::crc32(0, table.get(), size) != _crcOfChunkCrc) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Corrupted chunk crc");
    }
    _chunkCrc = std::move(table);
    _isChunkCrcLoaded.store(true, std::memory_order_release);
}

// Maps a chunk index to its table entry by leaving out the compacted chunks before it. If chunks 2
// and 3 are compacted, chunk 5 has entry 3, at byte 12. The pointer belongs to this object and
// dies with it.
const char* BucketFileRead::_getChunkCrc(uint32_t ckIdx) const
{
    // Without a CRC table the check part holds parity, which must never pass for CRCs.
    if (!isChunkCrcEnabled()) {
        ORVIK_THROW(engine_error::DedupException, "Invalid bucket mode[%u] for chunk crc", getMode());
    }
    if (!hasCompress()) {
        ORVIK_THROW(engine_error::DedupException, "Not support check chunk crc for not compressed bucket");
    }
    _initChunkCrc();
    const uint32_t shifted = ckIdx - _pChunkSizeKeeper->getPrecedingCompactedChunkCount(ckIdx);
    if (shifted >= _nonEmptyChunkNum) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid shifted ckIdx[%u] for non-empty chunk count[%u] in [%s]",
                    shifted, _nonEmptyChunkNum, getPath().c_str());
    }
    return _chunkCrc.get() + size_t{ChunkCrcStore::ChunkCrcSize} * shifted;
}

// Entry 0 is the start of the whole table. A bucket without non-empty chunks has no such entry and
// ends as DataCorrupt.
const char* BucketFileRead::readChunkCrc() const
{
    return _getChunkCrc(0);
}

// Hands the chunks to visit in index order, reading them in groups through one buffer large enough
// for a full group of uncompressed chunks. Invalid chunks are allowed, so compacted ones arrive
// with size 0 and keep their index.
template <typename Visit> void BucketFileRead::_forEachChunk(const Visit& visit) const
{
    constexpr size_t groupBytes = CheckGroupChunkNum * FIXED_CHUNK_LENGTH;
    const auto buffer = std::make_unique_for_overwrite<char[]>(groupBytes);
    for (uint32_t first = 0; first < _ckNum; first += CheckGroupChunkNum) {
        const uint32_t count = std::min<uint32_t>(CheckGroupChunkNum, _ckNum - first);
        const std::vector<CompressInfo> compressInfos = read(buffer.get(), groupBytes, first, count, true);
        const char* data = buffer.get();
        for (uint32_t i = 0; i < count; ++i) {
            visit(first + i, data, compressInfos[i].size);
            data += compressInfos[i].size;
        }
    }
}

void BucketFileRead::checkIntegrity() const
{
    if (isChunkCrcEnabled()) {
        _checkChunkCrc();
    } else if (isInplaceParityEnabled()) {
        _checkParity();
    } else {
        ORVIK_THROW(engine_error::DedupException, "Not support check integrity");
    }
}

// Recomputes the table from the chunk data. Comparing its CRC with the header's shows damaged
// chunks; comparing its bytes with the file then shows damage in the stored table, which the first
// test does not read. Empty chunks are left out, as in the stored table.
void BucketFileRead::_checkChunkCrc() const
{
    if (!hasCompress()) {
        ORVIK_THROW(engine_error::DedupException, "Not support check chunk crc for not compressed bucket");
    }
    ChunkCrcStore store;
    _forEachChunk([&store](uint32_t /*ckIdx*/, const char* data, size_t size) {
        if (size > 0) {
            store.appendChunk(data, size);
        }
    });
    const auto [table, length, crc] = store.flush();
    if (crc != _crcOfChunkCrc) {
        ORVIK_THROW(orvik::exception::DataCorrupt,
                    "ChunkCrc check fail: Invalid Bucket file[%s], crc of chunk crc corrupt", getPath().c_str());
    }
    if (!storedBytesEqual(*_pFd, getCheckPartOffset(), table.get(), length)) {
        ORVIK_THROW(orvik::exception::DataCorrupt,
                    "ChunkCrc check fail: Invalid Bucket file[%s], chunk crc check failed", getPath().c_str());
    }
}

// Works for both layouts. A compacted chunk adds no bytes to its stripe but still takes up its
// index, so the chunks after it meet their own stripes.
void BucketFileRead::_checkParity() const
{
    ParityStore store;
    _forEachChunk([&store](uint32_t ckIdx, const char* data, size_t size) { store.add(ckIdx, data, size); });
    const auto [stripes, length] = store.flush();
    if (!storedBytesEqual(*_pFd, getCheckPartOffset(), stripes.get(), length)) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid Bucket file[%s]", getPath().c_str());
    }
}

} // namespace DedupEngine
