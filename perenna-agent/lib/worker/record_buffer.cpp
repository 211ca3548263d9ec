#include "worker/record_buffer.h"

#include <cstring>

#include "orvik/exception/throw.h"

namespace DedupAgent::Worker {

void RecordBuffer::copy(const char* bytes, size_t length)
{
    if (length > _pool->bufferBytes()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "record of [%zu] bytes exceeds the buffer of [%zu]", length,
                    _pool->bufferBytes());
    }
    // Bytes already sliced are never written again: jobs in the chain may be reading them.
    if (!_buffer || length > _pool->bufferBytes() - _used) {
        _buffer.reset();
        _buffer.emplace(_pool->lease());
        _used = 0;
    }
    std::memcpy(_buffer->data() + _used, bytes, length);
    _last = _used;
    _lastLength = length;
    _used += length;
}

DedupEngine::Chunk RecordBuffer::slice(size_t offset, size_t length)
{
    if (!_buffer || offset > _lastLength || length > _lastLength - offset) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "slice offset[%zu], length[%zu] of a record of [%zu]", offset,
                    length, _lastLength);
    }
    return _buffer->slice(_last + offset, length);
}

} // namespace DedupAgent::Worker
