// Where the records of a fixed-size record file end, computed without overflow: a count read
// from a damaged header must not wrap around into a small, plausible size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace DedupEngine {

// start + recNum x recLeng, or nothing when that does not fit 64 bits.
inline std::optional<uint64_t> recordAreaEnd(uint64_t start, uint64_t recNum, uint64_t recLeng)
{
    uint64_t bytes = 0;
    uint64_t end = 0;
    if (__builtin_mul_overflow(recNum, recLeng, &bytes) || __builtin_add_overflow(start, bytes, &end)) {
        return std::nullopt;
    }
    return end;
}

// Whether an in-memory image is exactly a header followed by recNum records.
inline bool isExactImage(size_t imageSize, size_t headerSize, uint64_t recNum, uint64_t recLeng)
{
    return recordAreaEnd(headerSize, recNum, recLeng) == uint64_t{imageSize};
}

} // namespace DedupEngine
