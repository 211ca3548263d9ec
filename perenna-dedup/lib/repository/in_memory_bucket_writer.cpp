/*
 * Builds a bucket in a memory file instead of on disk. The buffer is borrowed from a pool if one
 * is given, and otherwise owned by the writer alone. Callers reserve room for the header, append
 * chunks and metadata behind it, and fill in the header by offset.
 */
#include "orvik/exception/handle_exception.h"
#include "orvik/object_pool.h"
#include "orvik/scoped_resource/scoped_memory_file.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/repository/bucket_writer.h"

namespace DedupEngine {

InMemoryBucketWriter::InMemoryBucketWriter(std::shared_ptr<MemoryBufferPool> bucketBufferPool)
    : _bucketBufferPool(std::move(bucketBufferPool)),
      _bucketBuf(_bucketBufferPool ? _bucketBufferPool->allocate()
                                   : std::make_unique<orvik::ScopedMemoryFd>(BucketFileUtility::MemoryBufferSize))
{
    // A pooled buffer may have served another writer, so it is reset before use.
    _bucketBuf->reset();
}

InMemoryBucketWriter::~InMemoryBucketWriter()
{
    try {
        if (_bucketBufferPool) {
            _bucketBufferPool->deallocate(std::move(_bucketBuf));
        }
    } catch (...) {
        // An exception must not leave the destructor, so a failed return to the pool ends here.
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "~InMemoryBucketWriter");
    }
}

void InMemoryBucketWriter::write(Chunk&& chunk)
{
    if (chunk.size() > 0) {
        _bucketBuf->write(chunk.cdata(), chunk.size());
    }
}

void InMemoryBucketWriter::writeMetaData(const char* data, size_t size)
{
    _bucketBuf->write(data, size);
}

void InMemoryBucketWriter::writeHeader(const char* data, size_t size, uint64_t offset)
{
    _bucketBuf->pwrite(data, size, offset);
}

void InMemoryBucketWriter::reserveHeaderSize(int64_t size)
{
    // Moves the write position, so the next appended data starts at byte `size`.
    _bucketBuf->lseek(static_cast<size_t>(size), SEEK_SET);
}

uint64_t InMemoryBucketWriter::size() const
{
    return _bucketBuf->size();
}

const char* InMemoryBucketWriter::cdata() const
{
    return _bucketBuf->cdata();
}

} // namespace DedupEngine
