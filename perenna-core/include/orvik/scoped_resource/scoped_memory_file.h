// A fixed-capacity file image in memory.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace orvik {

// A file image in memory with a fixed capacity. Writes at the cursor or at an offset; writing or
// seeking past the current size extends it with zeros, like a hole in a file. Never grows.
// Writes, seeks and resets of several threads are serialised by its lock; reads are not and come after.
class ScopedMemoryFd {
public:
    explicit ScopedMemoryFd(size_t capacity);
    ScopedMemoryFd(const ScopedMemoryFd&) = delete;
    ScopedMemoryFd& operator=(const ScopedMemoryFd&) = delete;

    void write(const char* stBuf, size_t cbBuf);
    void pwrite(const char* stBuf, size_t cbBuf, size_t offset);
    // Only SEEK_SET.
    void lseek(size_t offset, int whence);
    // Size and cursor back to 0; the bytes stay but never show through again.
    void reset();

    // Unsynchronised: read once the writers are done.
    size_t capacity() const { return _buffer.size(); }
    size_t size() const { return _size; }
    const char* cdata() const { return _buffer.data(); }

private:
    void _checkExpand(size_t len, size_t offset);
    void copyIn(const char* stBuf, size_t cbBuf, size_t offset);

    // Guards the buffer, its size and the cursor for writers.
    std::mutex _lock;
    std::vector<char> _buffer;
    size_t _cursor = 0;
    size_t _size = 0;
};

} // namespace orvik
