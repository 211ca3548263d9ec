#pragma once

// Source files for whole-pipeline runs: unique random blocks, zero runs, a few blocks repeated
// throughout, and holes, mixed so that every job holds each kind.

#include <cstdint>
#include <cstring>
#include <string>

#include "pipeline.h"

namespace agent_test {

// 4096 bytes that no codec shrinks, one pattern per seed.
inline void fillRandomBlock(char* block, uint64_t seed)
{
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    for (size_t at = 0; at < SourceImage::BlockSize; at += sizeof(state)) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(block + at, &state, sizeof(state));
    }
}

// Of every 512 KiB: one hole unit, a zero run of ten blocks, every seventh block one of five
// repeated contents, the rest unique random data.
inline SourceImage mixedImage(uint64_t bytes, uint64_t seed = 0)
{
    SourceImage image;
    image.bytes.assign(bytes, '\0');
    for (uint64_t block = 0; block * SourceImage::BlockSize < bytes; ++block) {
        const uint64_t unit = block * SourceImage::BlockSize / SourceImage::HoleUnit;
        char* data = image.bytes.data() + block * SourceImage::BlockSize;
        if (unit % 4 == 3) {
            image.holeUnits.insert(unit);
        } else if (block % 128 >= 10 && block % 128 < 20) {
            continue; // zeros
        } else if (block % 7 == 3) {
            fillRandomBlock(data, 1000000 + block % 5);
        } else {
            fillRandomBlock(data, seed * 0x100000000ull + block);
        }
    }
    return image;
}

} // namespace agent_test
