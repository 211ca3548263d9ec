// Where the session copies written records out of the shared write buffer, whose slots the client
// reuses: one after another into pooled buffers, whose slices the jobs carry on, so that a block
// costs no allocation of its own. Short jobs between gaps share a buffer instead of each pinning one.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "zelmdedup-engine/util/chunk_buffer_pool.h"

namespace DedupAgent::Worker {

class RecordBuffer {
public:
    explicit RecordBuffer(std::shared_ptr<DedupEngine::ChunkBufferPool> pool) : _pool(std::move(pool)) {}

    // Copies a record of at most one pooled buffer after the bytes copied before, into a new buffer
    // when it does not fit there.
    void copy(const char* bytes, size_t length);
    // The bytes [offset, offset + length) of the last copied record.
    DedupEngine::Chunk slice(size_t offset, size_t length);

    std::shared_ptr<const DedupEngine::ChunkBufferPool> pool() const { return _pool; }

private:
    const std::shared_ptr<DedupEngine::ChunkBufferPool> _pool;
    std::optional<DedupEngine::PooledBuffer> _buffer;
    // Bytes of the buffer handed out, and where the last record starts in it.
    size_t _used = 0;
    size_t _last = 0;
    size_t _lastLength = 0;
};

} // namespace DedupAgent::Worker
