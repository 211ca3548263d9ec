// Where the bytes of a bucket file go while BucketFileWrite composes it: a file in a local pool,
// a pooled in-memory image, or the chunks kept apart for upload.
//
// The writer calls, in order: reserveHeaderSize once; write per chunk; flushBuffer; writeMetaData
// for the check part (and the size table's redundancy block); writeHeader for the header (and the
// size table); finish. The image is the reserved area with the header writes applied, the chunks
// back to back, then the metadata in call order.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/chunk_info.h"

namespace orvik {
class ScopedMemoryFd;
template <typename T> class ObjectPool;
} // namespace orvik

namespace DedupEngine {

class BucketWriter {
public:
    virtual ~BucketWriter() = default;
    // Appends the chunk's stored bytes and takes the chunk.
    virtual void write(Chunk&& chunk) = 0;
    // Appends bytes after everything appended so far.
    virtual void writeMetaData(const char* data, size_t size) = 0;
    // Writes inside the reserved header area.
    virtual void writeHeader(const char* data, size_t size, uint64_t offset) = 0;
    // Zero bytes for the header area; appended bytes start after them.
    virtual void reserveHeaderSize(int64_t size) = 0;
    virtual uint64_t size() const = 0;
    // Pushes buffered chunks to the destination.
    virtual void flushBuffer() = 0;
    // Makes the finished image visible at its destination.
    virtual void finish() = 0;
};

// Writes "<bucket path>.write_temp" (exclusively created) and renames it onto the bucket path in
// finish. Destroyed unfinished, it removes the temporary file.
class FileBucketWriter : public BucketWriter {
public:
    static constexpr size_t MaxBufferedChunkNum = 1024;
    // Attempts of the final rename when it is refused for permission (e.g. a scanner holds it).
    static constexpr int MaxRenameAttempts = 4;

    // Creates the bucket's directories below `poolPath`; with `seqId`, the file is "<id>.buk.<seqId>".
    FileBucketWriter(const orvik::Path& poolPath, uint8_t streamId, uint64_t bukId,
                     const std::optional<uint64_t>& seqId);
    ~FileBucketWriter() override;

    void write(Chunk&& chunk) override;
    void writeMetaData(const char* data, size_t size) override;
    void writeHeader(const char* data, size_t size, uint64_t offset) override;
    void reserveHeaderSize(int64_t size) override;
    uint64_t size() const override;
    void flushBuffer() override;
    void finish() override;

    const orvik::Path& getBucketPath() const { return _bucketPath; }

private:
    const orvik::Path _bucketPath;
    const orvik::Path _bucketPathTemp;
    orvik::ScopedFd _fd;
    std::vector<Chunk> _chunkBuf;
    // Reused for every gathered write.
    std::vector<iovec> _iovecs;
};

using MemoryBufferPool = orvik::ObjectPool<orvik::ScopedMemoryFd>;

// The image in one memory file of BucketFileUtility::MemoryBufferSize bytes, taken from and given
// back to `bucketBufferPool` when one is given.
class InMemoryBucketWriter : public BucketWriter {
public:
    explicit InMemoryBucketWriter(std::shared_ptr<MemoryBufferPool> bucketBufferPool = nullptr);
    ~InMemoryBucketWriter() override;

    void write(Chunk&& chunk) override;
    void writeMetaData(const char* data, size_t size) override;
    void writeHeader(const char* data, size_t size, uint64_t offset) override;
    void reserveHeaderSize(int64_t size) override;
    uint64_t size() const override;
    void flushBuffer() override {}
    void finish() override {}

    // The image's bytes, valid while the writer lives.
    const char* cdata() const;

private:
    std::shared_ptr<MemoryBufferPool> _bucketBufferPool;
    std::unique_ptr<orvik::ScopedMemoryFd> _bucketBuf;
};

// Keeps the header area, the chunks and the metadata apart, without copying chunk data, and
// serves the image in blocks for upload.
class ChunkCollectorBucketWriter : public BucketWriter {
public:
    using BlockSink = std::function<void(std::string&&)>;

    ChunkCollectorBucketWriter();
    ~ChunkCollectorBucketWriter() override;

    void write(Chunk&& chunk) override;
    void writeMetaData(const char* data, size_t size) override;
    void writeHeader(const char* data, size_t size, uint64_t offset) override;
    void reserveHeaderSize(int64_t size) override;
    uint64_t size() const override;
    void flushBuffer() override {}
    void finish() override {}

    // Calls `sink` with consecutive blocks of exactly maxBlockSize bytes, the last one shorter;
    // together they are the image. An empty image gives no call.
    void forEachBlock(uint64_t maxBlockSize, const BlockSink& sink) const;

private:
    std::vector<Chunk> chunks_;
    std::unique_ptr<orvik::ScopedMemoryFd> headerBuf_;
    std::string metaData_;
    // Running total of the chunks' bytes, so that size() needs no walk.
    uint64_t chunkBytes_ = 0;
};

} // namespace DedupEngine
