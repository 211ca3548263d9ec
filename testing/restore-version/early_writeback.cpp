#include "early_writeback.h"

#include <fcntl.h>

namespace {

constexpr uint64_t StretchBytes = 64ULL << 20;

} // namespace

void EarlyWriteback::written(uint64_t bytes)
{
    const uint64_t before = _written.fetch_add(bytes);
    // Only the writer that crosses a stretch asks; the kernel skips pages already being written.
    if (before / StretchBytes != (before + bytes) / StretchBytes) {
        ::sync_file_range(_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}
