/*
 * Gives file-like writes over a memory buffer of fixed capacity. write, pwrite, lseek and reset
 * take _lock; the first three then pass through _checkExpand, which must come before copyIn
 * because copyIn checks no range.
 */
#include "orvik/scoped_resource/scoped_memory_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "orvik/exception/throw.h"

namespace orvik {

namespace {
constexpr size_t MaxCapacity = static_cast<size_t>(INT64_MAX);
}

ScopedMemoryFd::ScopedMemoryFd(size_t capacity)
{
    if (capacity >= MaxCapacity) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Initialized capacity larger than max %zu, %zu", capacity,
                    MaxCapacity);
    }
    _buffer.resize(capacity);
}

void ScopedMemoryFd::_checkExpand(size_t len, size_t offset)
{
    // Testing len first keeps the subtraction from wrapping. With a capacity of 100 and len 10,
    // offset 90 passes and 91 throws.
    if (len > _buffer.size() || offset > _buffer.size() - len) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Access out of range");
    }
    const size_t end = offset + len;
    if (end > _size) {
        // Bytes from before a reset may remain in the gap: with _size 10, a write at 20 clears 10
        // to 19.
        if (offset > _size) {
            std::memset(_buffer.data() + _size, 0, offset - _size);
        }
        _size = end;
    }
}

void ScopedMemoryFd::copyIn(const char* stBuf, size_t cbBuf, size_t offset)
{
    if (cbBuf > 0) { // an empty write may come with a null buffer
        std::memcpy(_buffer.data() + offset, stBuf, cbBuf);
    }
}

void ScopedMemoryFd::write(const char* stBuf, size_t cbBuf)
{
    std::lock_guard guard(_lock);
    _checkExpand(cbBuf, _cursor);
    copyIn(stBuf, cbBuf, _cursor);
    _cursor += cbBuf;
}

void ScopedMemoryFd::pwrite(const char* stBuf, size_t cbBuf, size_t offset)
{
    std::lock_guard guard(_lock);
    _checkExpand(cbBuf, offset);
    copyIn(stBuf, cbBuf, offset);
}

void ScopedMemoryFd::lseek(size_t offset, int whence)
{
    std::lock_guard guard(_lock);
    if (whence != SEEK_SET) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "lseek only support SEEK_SET");
    }
    // Seeking past the data extends it with zeros at once, unlike lseek on a file.
    _checkExpand(0, offset);
    _cursor = offset;
}

void ScopedMemoryFd::reset()
{
    std::lock_guard guard(_lock);
    _size = 0;
    _cursor = 0;
}

} // namespace orvik
