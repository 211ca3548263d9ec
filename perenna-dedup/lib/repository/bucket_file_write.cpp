/*
 * Writes one bucket: chunks go to the writer as they arrive, while a check part (either chunk CRCs
 * or parity) and, for compressing modes, a size table build up in memory. Space for the header is
 * reserved at the start and filled near the end, when the chunk count and checksums are known. The
 * order is construction, writeBuf per chunk, then a single flush; both need the writer, so
 * releaseBucketWriter comes after them.
 */
#include "zelmdedup-engine/repository/bucket_file_write.h"

#include "orvik/exception/throw.h"
#include "repository/bucket_check_part.h"
#include "util/redundancy.h"
#include "zelmdedup-engine/repository/bucket_size_table.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_info.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

// The mode decides which stores exist, and later code picks a store by testing the mode again
// rather than the pointer. The checks below leave two layouts: chunk CRCs with compression, or
// parity with or without it. A null writer is refused here too, through _writer().
BucketFileWrite::BucketFileWrite(uint8_t streamID, uint64_t id, uint32_t mode, const std::optional<uint64_t>& keyID,
                                 std::unique_ptr<BucketWriter> bucketWriter)
    : BucketFileUtility(mode), _streamID(streamID), _bukID(id), _major(BucketFileVersion::MAJOR_VAULT),
      _pChunkCrcStore(isChunkCrcEnabled() ? std::make_unique<ChunkCrcStore>() : nullptr),
      _pParityStore(isInplaceParityEnabled() ? std::make_unique<ParityStore>() : nullptr),
      _pSizeStore(hasCompress() ? std::make_unique<SizeStore>(SizeStore::StorageTypeBucket) : nullptr), _keyID(keyID),
      _bucketWriter(std::move(bucketWriter)), _relPath(getBucketRelativePath(streamID, id))
{
    if (!isChunkCrcEnabled() && !isInplaceParityEnabled()) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "Invalid bucket mode: Bucket should have chunkcrc or parity enabled");
    }
    if (isChunkCrcEnabled() && isInplaceParityEnabled()) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "Invalid bucket mode: Bucket should not have both chunkcrc or parity enabled");
    }
    if (isChunkCrcEnabled() && !hasCompress()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid bucket mode: chunkcrc should use with compress mode");
    }
    _writer().reserveHeaderSize(hasCompress() ? COMPRESS_RESERVED_LENG : RESERVED_LENG);
    // A key id must be present exactly when the mode encrypts; either one without the other is
    // refused.
    if (hasEncrypt() != _keyID.has_value()) {
        ORVIK_THROW(engine_error::DedupException, "Mismatched bucket mode and keyID value!");
    }
}

BucketFileWrite::~BucketFileWrite() = default;

BucketWriter& BucketFileWrite::_writer() const
{
    if (!_bucketWriter) {
        ORVIK_THROW(engine_error::DedupException, "Invalid null bucket writer");
    }
    return *_bucketWriter;
}

// Every refusal of writeBuf happens here, before any store is touched, so that a refused chunk
// leaves the check part and the size table as they were.
void BucketFileWrite::_checkChunk(CompressType cType, size_t size) const
{
    // This comes first because the size is narrowed to uint16_t below: 65537 would turn into 1 and
    // could pass the record check.
    if (size > FIXED_CHUNK_LENGTH) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk size[%zu]", size);
    }
    if (hasCompress()) {
        SizeStore::checkRecord(cType, static_cast<uint16_t>(size));
    }
    // An uncompressed chunk is read back as 4096 bytes whatever was written; fewer bytes would
    // shift every later chunk of the bucket.
    if ((!hasCompress() || cType == CompressType::None) && size != FIXED_CHUNK_LENGTH) {
        ORVIK_THROW(engine_error::DedupException, "Invalid chunk size[%zu]", size);
    }
}

// Returns the chunk's index in the bucket, starting at 0. The index also tells the parity store
// which chunk it is adding, so it advances only after the chunk has been handed to the writer.
uint16_t BucketFileWrite::writeBuf(CompressType cType, Chunk&& chunk)
{
    BucketWriter& writer = _writer();
    if (_isFlushed) {
        ORVIK_THROW(engine_error::DedupException, "Invalid workflow");
    }
    if (_ckIdx >= BUCKET_MAX_CHUNK_NUM) {
        ORVIK_THROW(engine_error::DedupException, "too much chunk[%u]", _ckIdx);
    }
    // The size is taken now because the chunk is moved into the writer further down, after which
    // its length can't be relied on.
    const size_t size = chunk.size();
    _checkChunk(cType, size);
    // An empty chunk has no bytes: no CRC entry, and nothing to add to its stripe.
    if (size > 0) {
        if (isChunkCrcEnabled()) {
            _pChunkCrcStore->appendChunk(chunk.cdata(), size);
        } else {
            _pParityStore->add(_ckIdx, chunk.cdata(), size);
        }
    }
    // Empty chunks are recorded here too, so that the table keeps one entry per index and later
    // entries stay aligned.
    if (_pSizeStore) {
        _pSizeStore->add(cType, static_cast<uint16_t>(size));
    }
    _ckSize += static_cast<uint32_t>(size);
    writer.write(std::move(chunk));
    return static_cast<uint16_t>(_ckIdx++);
}

// Returns the chunk count and the sum of the chunk sizes as passed to writeBuf, without header,
// check part or size table.
std::pair<uint16_t, uint32_t> BucketFileWrite::flush()
{
    BucketWriter& writer = _writer();
    // A second run would append to the file already renamed into place.
    if (_isFlushed) {
        ORVIK_THROW(engine_error::DedupException, "Invalid workflow");
    }
    // Set before any output, so a flush that throws halfway can't be repeated, and writeBuf
    // refuses further chunks as well.
    _isFlushed = true;
    writer.flushBuffer();

    BucketFileHeader header(_major);
    if (isChunkCrcEnabled()) {
        const auto [table, length, crc] = _pChunkCrcStore->flush();
        header.setCrcOfChunkCrc(crc);
        writer.writeMetaData(table.get(), length);
    } else {
        const auto [stripes, length] = _pParityStore->flush();
        writer.writeMetaData(stripes.get(), length);
    }
    if (hasEncrypt() && !_keyID.has_value()) {
        ORVIK_THROW(engine_error::DedupException, "Invalid nullopt _keyID with BUCKET_MODE_ENCRYPT");
    }
    header.setMode(getMode());
    header.setChunkNum(_ckIdx);
    if (_keyID.has_value()) {
        header.setKeyId(*_keyID);
    }

    // The size table itself goes into the reserved header area at IndexHeader::LENGTH, while its
    // redundancy block follows the check part as metadata. The table's CRC must be set before
    // header.output() is called, or the written header would lack it.
    if (hasCompress()) {
        const auto [table, tableLength] = _pSizeStore->flush();
        Redundancy redundancy(SIZE_REDUNDANCY_COVERAGE);
        redundancy.scan(table.get(), tableLength);
        const auto [block, blockLength, dataLength, tableCrc] = redundancy.flush();
        header.setChunkSizeCrc(tableCrc);
        writer.writeMetaData(block.get(), blockLength);
        writer.writeHeader(header.output(), header.size(), 0);
        writer.writeHeader(table.get(), tableLength, IndexHeader::LENGTH);
    } else {
        writer.writeHeader(header.output(), header.size(), 0);
    }
    writer.finish();
    return {static_cast<uint16_t>(_ckIdx), _ckSize};
}

// Hands ownership to the caller. Afterwards _bucketWriter is null, so writeBuf and flush throw.
std::unique_ptr<BucketWriter> BucketFileWrite::releaseBucketWriter()
{
    return std::move(_bucketWriter);
}

} // namespace DedupEngine
