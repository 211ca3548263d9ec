/*
 * Changes a run of bits, lowest bit first in each byte: single bits up to a byte boundary, whole
 * bytes by `memset`, then the rest. First 5 and count 14 give bits 5 to 7, byte 1 and bits 16 to
 * 18.
 */
#include "bit-range.h"

#include <algorithm>
#include <cstring>

namespace agentbackuputils {

void setBitRange(std::vector<uint8_t>& bitmap, uint64_t first, uint64_t count, bool set)
{
    const uint64_t limit = bitmap.size() * 8;
    if (first >= limit) {
        return;
    }
    // Comparing with `limit - first` keeps `first + count` from overflowing.
    const uint64_t end = std::min(limit, count > limit - first ? limit : first + count);
    uint64_t bit = first;
    for (; bit < end && bit % 8 != 0; ++bit) {
        bitmap[bit / 8] = set ? bitmap[bit / 8] | (1U << (bit % 8)) : bitmap[bit / 8] & ~(1U << (bit % 8));
    }
    if (end - bit >= 8) {
        const uint64_t bytes = (end - bit) / 8;
        std::memset(bitmap.data() + bit / 8, set ? 0xFF : 0, bytes);
        bit += bytes * 8;
    }
    for (; bit < end; ++bit) {
        bitmap[bit / 8] = set ? bitmap[bit / 8] | (1U << (bit % 8)) : bitmap[bit / 8] & ~(1U << (bit % 8));
    }
}

} // namespace agentbackuputils
