// A chunk's bytes and what the backup pipeline knows about it: fingerprint, position in the
// source, address once stored or found, compression and type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_type.h"
#include "zelmdedup-engine/util/compress_type.h"

namespace DedupEngine {

class ChunkBufferSlab;

// Gives a chunk's bytes back: to the heap, or to the pooled buffer they are a slice of.
struct ChunkBytesRelease {
    ChunkBufferSlab* slab = nullptr;
    void operator()(char* bytes) const noexcept;
};

// Owns the bytes of one chunk: 4096 uncompressed, fewer once compressed, none when empty. They are
// its own heap buffer or a slice of a pooled buffer (see chunk_buffer_pool.h).
class Chunk {
public:
    using Bytes = std::unique_ptr<char[], ChunkBytesRelease>;

    Chunk() = default;
    // A zero-filled buffer of `size` bytes.
    explicit Chunk(size_t size);
    // A copy of the bytes.
    Chunk(const char* data, size_t length);
    Chunk(const Chunk& other);
    Chunk& operator=(const Chunk& other);
    Chunk(Chunk&& other) noexcept;
    Chunk& operator=(Chunk&& other) noexcept;
    ~Chunk() = default;

    size_t size() const { return _cbBuf; }
    bool empty() const { return _stBuf == nullptr; }
    void clear();
    // A slice of a pooled buffer becomes a copy of its own, so that the pooled buffer is not kept
    // for it; a chunk that owns its bytes stays as it is.
    void ownBytes();
    // Takes over `buffer` holding `size` valid bytes.
    void reset(std::unique_ptr<char[]> buffer, size_t size);
    // A new zero-filled buffer of `size` bytes.
    void reset(size_t size);

    char* data();
    const char* cdata() const;

    // Keeps the compressed bytes only when they came out strictly smaller.
    bool tryCompress(CompressType type);
    // Back to the 4096 bytes of an uncompressed chunk.
    void decompress(CompressType type);

private:
    friend class PooledBuffer;
    Chunk(Bytes bytes, size_t size) : _stBuf(std::move(bytes)), _cbBuf(size) {}

    Bytes _stBuf;
    size_t _cbBuf = 0;
};

class ChunkInfoImmutable {
public:
    static ChunkInfoImmutable CreateZero(uint64_t offset);
    static ChunkInfoImmutable CreateHole(uint64_t offset);

    const Chunk& getChunk() const { return _chunk; }
    size_t getChunkSize() const { return _chunk.size(); }
    const Fingerprint& getFingerprint() const { return _fingerprint; }
    const ChunkAddress& getChunkAddress() const { return _chunkAddress; }
    uint64_t getOffset() const { return _offset; }
    CompressType getCompressType() const { return _compressType; }
    ChunkType getChunkType() const { return _chunkType; }

protected:
    ChunkInfoImmutable(uint64_t offset, Chunk&& chunk, const Fingerprint& fingerprint, ChunkType chunkType);

    Chunk _chunk;
    Fingerprint _fingerprint;
    ChunkAddress _chunkAddress;
    uint64_t _offset;
    CompressType _compressType = CompressType::None;
    ChunkType _chunkType;
};

class ChunkInfo : public ChunkInfoImmutable {
public:
    // Takes over the chunk's buffer and leaves `chunk` empty. The chunk is Raw, its fingerprint
    // all zero bytes until computed.
    ChunkInfo(uint64_t offset, Chunk& chunk);
    ChunkInfo(uint64_t offset, const char* data, size_t size);
    // A chunk without data: only Zero and Hole.
    ChunkInfo(uint64_t offset, ChunkType type);

    using ChunkInfoImmutable::getChunk;
    Chunk& getChunk() { return _chunk; }

    // Type transitions; a refused one changes nothing.
    void setNewType();
    void setZeroTypeOnly();
    void setZeroType();
    void setDupType(const ChunkAddress& addr);
    void setCopyDupType(const ChunkAddress& addr);
    void clearCopyDup();
    void setShortType();

    void setNewChunkAddress(const ChunkAddress& addr) { _chunkAddress = addr; }
    void setChunkAddress(const ChunkAddress& addr) { _chunkAddress = addr; }

    void setFingerprintData(const uint8_t* stHash);
    void computeFingerprintInplace();
    bool isZeroHash() const { return _fingerprint.isZeroFingerprint(); }
    void setCompressType(CompressType type) { _compressType = type; }
    // Hands the bytes over and leaves the chunk empty.
    Chunk moveChunk();
    void freeChunk() { _chunk.clear(); }

    // "type: [New], offset: [8192], length: [4096]"
    std::string str() const;

    // Where the chunk lies in the source repository when it is copied between repositories.
    ChunkAddress copySrcChunkAddr;
    bool isCopyDup = false;

private:
    // A chunk without data gets the 4096 zero bytes it stands for.
    void _fillZeroIfEmpty();
};

} // namespace DedupEngine
