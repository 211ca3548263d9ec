/*
 * Lends fixed-size buffers and takes them back when the last user lets go. A lease holds one count
 * on its slab and each slice adds another, so slices can outlive the lease. A slab that is out
 * owns a reference to its pool, while a free slab is owned by the pool and has none, which avoids
 * a reference cycle.
 */
#include "zelmdedup-engine/util/chunk_buffer_pool.h"

#include <atomic>
#include <utility>

#include "orvik/exception/throw.h"

namespace DedupEngine {

// One buffer and the count of those who hold it: the reader's lease and every live slice. While
// out, it keeps its pool alive; the last to let go gives it back.
class ChunkBufferSlab {
public:
    // The bytes are not initialised, and a reused buffer still has its earlier content, so a
    // reader must fill it before using it.
    explicit ChunkBufferSlab(size_t bytes) : bytes(std::make_unique_for_overwrite<char[]>(bytes)) {}

    // Relaxed order is enough because the caller already holds a count, so the slab cannot be
    // given back meanwhile.
    void hold() { _holders.fetch_add(1, std::memory_order_relaxed); }
    void release()
    {
        // The acquire-release order makes the writes of the other holders visible before the
        // buffer is reused.
        if (_holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // The owner is moved to a local first: _giveBack may destroy this slab, and the pool
            // must live until that call returns. Members must not be touched afterwards.
            std::shared_ptr<ChunkBufferPool> pool = std::move(owner);
            pool->_giveBack(this);
        }
    }
    void lend(std::shared_ptr<ChunkBufferPool> pool)
    {
        owner = std::move(pool);
        _holders.store(1, std::memory_order_relaxed);
    }

    const std::unique_ptr<char[]> bytes;
    std::shared_ptr<ChunkBufferPool> owner;

private:
    std::atomic<size_t> _holders{0};
};

void ChunkBytesRelease::operator()(char* bytes) const noexcept
{
    // With a slab, bytes points into a shared buffer and must not be deleted on its own.
    if (slab != nullptr) {
        slab->release();
    } else {
        delete[] bytes;
    }
}

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept : _slab(std::exchange(other._slab, nullptr)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept
{
    if (this != &other) {
        if (_slab != nullptr) {
            _slab->release();
        }
        _slab = std::exchange(other._slab, nullptr);
    }
    return *this;
}

PooledBuffer::~PooledBuffer()
{
    if (_slab != nullptr) {
        _slab->release();
    }
}

char* PooledBuffer::data()
{
    // Needs a live lease, since a move leaves _slab null in the source.
    return _slab->bytes.get();
}

size_t PooledBuffer::size() const
{
    return _slab->owner->bufferBytes();
}

Chunk PooledBuffer::slice(size_t offset, size_t length)
{
    // Comparing length with the space left avoids an overflow in offset + length. For a size of
    // 100, offset 90 with length 20 fails because only 10 bytes are left.
    if (length == 0 || offset > size() || length > size() - offset) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid slice offset[%zu], length[%zu] of [%zu]", offset,
                    length, size());
    }
    // This count belongs to the new Chunk, whose deleter releases it.
    _slab->hold();
    return Chunk(Chunk::Bytes(_slab->bytes.get() + offset, ChunkBytesRelease{_slab}), length);
}

std::shared_ptr<ChunkBufferPool> ChunkBufferPool::create(size_t bufferBytes, size_t keptFree)
{
    return std::shared_ptr<ChunkBufferPool>(new ChunkBufferPool(bufferBytes, keptFree));
}

ChunkBufferPool::ChunkBufferPool(size_t bufferBytes, size_t keptFree) : _bufferBytes(bufferBytes), _keptFree(keptFree)
{}

ChunkBufferPool::~ChunkBufferPool() = default;

PooledBuffer ChunkBufferPool::lease()
{
    std::unique_ptr<ChunkBufferSlab> slab;
    {
        std::lock_guard lock(_mutex);
        if (!_free.empty()) {
            slab = std::move(_free.back());
            _free.pop_back();
        }
        ++_out;
    }
    // A new buffer is allocated outside the lock, so other threads are not held up by it.
    if (!slab) {
        slab = std::make_unique<ChunkBufferSlab>(_bufferBytes);
    }
    slab->lend(shared_from_this());
    // This is the release of unique_ptr: it hands over the raw pointer and leaves the holder count
    // at 1.
    return PooledBuffer(slab.release());
}

size_t ChunkBufferPool::buffersOut() const
{
    std::lock_guard lock(_mutex);
    return _out;
}

size_t ChunkBufferPool::buffersFree() const
{
    std::lock_guard lock(_mutex);
    return _free.size();
}

void ChunkBufferPool::_giveBack(ChunkBufferSlab* slab)
{
    // Declared before the lock, so a buffer beyond the _keptFree limit is freed only after the
    // mutex is unlocked.
    std::unique_ptr<ChunkBufferSlab> returned(slab);
    std::lock_guard lock(_mutex);
    --_out;
    if (_free.size() < _keptFree) {
        _free.push_back(std::move(returned));
    }
}

} // namespace DedupEngine
