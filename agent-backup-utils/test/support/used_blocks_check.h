#pragma once

// Checks of a reader's used-block bitmap against what the file-system tools report.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace abu_test {

// Bit `block` of a used-block bitmap: byte block / 8, bit block % 8.
inline bool bitSet(const std::vector<uint8_t>& bitmap, uint64_t block)
{
    return (bitmap[block / 8] >> (block % 8)) & 1;
}

// Expects `is_used(block)` to agree with the tools' answer for every block, naming the first one
// that differs, and the tools to report free blocks at all, so that the comparison says something.
template <typename IsUsed> void expectUsedBlocksMatch(const IsUsed& is_used, const std::vector<bool>& expected)
{
    uint64_t mismatches = 0;
    uint64_t first_mismatch = 0;
    uint64_t free_blocks = 0;
    for (uint64_t block = 0; block < expected.size(); ++block) {
        free_blocks += expected[block] ? 0 : 1;
        if (is_used(block) != expected[block] && mismatches++ == 0) {
            first_mismatch = block;
        }
    }
    EXPECT_EQ(mismatches, 0u) << "first differing block " << first_mismatch;
    EXPECT_GT(free_blocks, 0u);
}

} // namespace abu_test
