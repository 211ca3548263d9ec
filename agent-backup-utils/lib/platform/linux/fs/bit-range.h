#pragma once

#include <cstdint>
#include <vector>

namespace agentbackuputils {

// Sets or clears `count` bits from bit `first`, leaving bits past the end of the bitmap alone.
void setBitRange(std::vector<uint8_t>& bitmap, uint64_t first, uint64_t count, bool set);

} // namespace agentbackuputils
