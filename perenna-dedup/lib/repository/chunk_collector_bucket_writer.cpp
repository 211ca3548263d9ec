/*
 * Holds a whole bucket image in memory and hands it out in blocks. Chunks, metadata and header
 * bytes may arrive interleaved, because each kind has its own store and forEachBlock joins them as
 * header, chunks, metadata. The header area has to be reserved, once, before writeHeader can fill
 * it.
 */
#include <algorithm>

#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_memory_file.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/chunk_address.h"

namespace DedupEngine {

ChunkCollectorBucketWriter::ChunkCollectorBucketWriter()
{
    chunks_.reserve(BUCKET_MAX_CHUNK_NUM);
}

ChunkCollectorBucketWriter::~ChunkCollectorBucketWriter() = default;

void ChunkCollectorBucketWriter::write(Chunk&& chunk)
{
    // The size is taken before the move, since a moved-from chunk need not still report it. The
    // running sum lets size() answer without walking the chunks.
    chunkBytes_ += chunk.size();
    chunks_.push_back(std::move(chunk));
}

void ChunkCollectorBucketWriter::writeMetaData(const char* data, size_t size)
{
    metaData_.append(data, size);
}

void ChunkCollectorBucketWriter::reserveHeaderSize(int64_t size)
{
    if (size < 1) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Negative size for header buffer reservation[%ld]",
                    static_cast<long>(size));
    }
    if (headerBuf_) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Header buffer already reserved");
    }
    auto header = std::make_unique<orvik::ScopedMemoryFd>(static_cast<size_t>(size));
    header->lseek(static_cast<size_t>(size), SEEK_SET);
    headerBuf_ = std::move(header);
}

void ChunkCollectorBucketWriter::writeHeader(const char* data, size_t size, uint64_t offset)
{
    if (!headerBuf_) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Header buffer is not reserved");
    }
    headerBuf_->pwrite(data, size, offset);
}

uint64_t ChunkCollectorBucketWriter::size() const
{
    return (headerBuf_ ? headerBuf_->size() : 0) + chunkBytes_ + metaData_.size();
}

// With maxBlockSize 4, a 3-byte header, one 6-byte chunk and 1 byte of metadata, the sink gets
// blocks of 4, 4 and 2 bytes. Blocks run across the borders between the parts, and only the last
// one may be shorter.
void ChunkCollectorBucketWriter::forEachBlock(uint64_t maxBlockSize, const BlockSink& sink) const
{
    if (maxBlockSize == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "maxBlockSize must be positive in forEachBlock");
    }
    // A block is reserved only for the bytes still to come: the uploader asks for the whole image
    // as one block, and a block size beyond the image must not allocate more than the image.
    uint64_t remaining = size();
    std::string block;
    const auto copySpan = [&](const char* data, size_t length) {
        while (length > 0) {
            if (block.empty()) {
                block.reserve(std::min(maxBlockSize, remaining));
            }
            const size_t take = std::min<uint64_t>(length, maxBlockSize - block.size());
            block.append(data, take);
            data += take;
            length -= take;
            remaining -= take;
            if (block.size() == maxBlockSize) {
                sink(std::move(block));
                // A moved-from string has unspecified contents, so a fresh one is needed for
                // block.empty() to hold and the next reservation to happen.
                block = std::string();
            }
        }
    };
    if (headerBuf_) {
        copySpan(headerBuf_->cdata(), headerBuf_->size());
    }
    for (const Chunk& chunk : chunks_) {
        if (chunk.size() > 0) {
            copySpan(chunk.cdata(), chunk.size());
        }
    }
    copySpan(metaData_.data(), metaData_.size());
    if (!block.empty()) {
        sink(std::move(block));
    }
}

} // namespace DedupEngine
