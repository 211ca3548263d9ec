// Starts the write-back of an image's dirty pages while it is still being restored, whenever another
// stretch of it was written, so that the closing fsync waits for the last stretch only instead of the
// whole image.
#pragma once

#include <atomic>
#include <cstdint>

class EarlyWriteback {
public:
    explicit EarlyWriteback(int fd) : _fd(fd) {}

    // Called concurrently by the restore's writers after each write.
    void written(uint64_t bytes);

private:
    const int _fd;
    std::atomic<uint64_t> _written{0};
};
