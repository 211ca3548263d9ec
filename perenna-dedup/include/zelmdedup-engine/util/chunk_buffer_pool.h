// Buffers that source data is read into, one per job, whose bytes travel on as the chunks' own
// without a copy: each chunk holds a slice, and the buffer goes back to the pool once the reader's
// lease and its last slice are gone, on whichever thread lets go last.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "zelmdedup-engine/util/chunk_info.h"

namespace DedupEngine {

class ChunkBufferSlab;

// A buffer of the pool while the reader holds it: it writes into data(), then cuts slices.
class PooledBuffer {
public:
    PooledBuffer(PooledBuffer&& other) noexcept;
    PooledBuffer& operator=(PooledBuffer&& other) noexcept;
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
    ~PooledBuffer();

    char* data();
    size_t size() const;
    // A chunk over [offset, offset + length) of the buffer; throws InvalidArgument outside it.
    Chunk slice(size_t offset, size_t length);

private:
    friend class ChunkBufferPool;
    explicit PooledBuffer(ChunkBufferSlab* slab) : _slab(slab) {}

    ChunkBufferSlab* _slab;
};

// Shared by any number of threads: leases and returns may come from any of them at once.
class ChunkBufferPool : public std::enable_shared_from_this<ChunkBufferPool> {
public:
    // Buffers of `bufferBytes`; at most `keptFree` wait for reuse, more are freed on return.
    static std::shared_ptr<ChunkBufferPool> create(size_t bufferBytes, size_t keptFree);
    ~ChunkBufferPool();

    // A buffer from the pool, or a new one when none waits; its bytes are not cleared.
    PooledBuffer lease();

    size_t bufferBytes() const { return _bufferBytes; }
    // Buffers leased or still sliced, and buffers waiting in the pool.
    size_t buffersOut() const;
    size_t buffersFree() const;

private:
    friend class ChunkBufferSlab;
    ChunkBufferPool(size_t bufferBytes, size_t keptFree);
    void _giveBack(ChunkBufferSlab* slab);

    const size_t _bufferBytes;
    const size_t _keptFree;
    // Guards the free slabs.
    mutable std::mutex _mutex;
    std::vector<std::unique_ptr<ChunkBufferSlab>> _free;
    size_t _out = 0;
};

} // namespace DedupEngine
