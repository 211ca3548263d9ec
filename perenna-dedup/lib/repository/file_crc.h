// Checks a reopened record file's data before anything is appended to it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "orvik/crc32.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace DedupEngine {

// CRC-32 of the bytes from `offset` to the end of the file, and the offset where they end; the
// descriptor is left at that end.
inline std::pair<uint32_t, uint64_t> crcToEnd(const orvik::ScopedFd& fd, uint64_t offset)
{
    constexpr size_t PieceSize = 8192;
    uint64_t position = fd.lseek(static_cast<int64_t>(offset), SEEK_SET);
    uint32_t crc = 0;
    char piece[PieceSize];
    for (size_t got; (got = fd.read(piece, sizeof(piece))) > 0; position += got) {
        crc = orvik::crc32(crc, piece, got);
    }
    return {crc, position};
}

} // namespace DedupEngine
