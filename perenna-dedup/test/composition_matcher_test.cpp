/*
 * Checks how CompositionMatcher turns byte offsets of a stored file into chunk addresses, zero
 * blocks or holes. The fixture writes two records, and each test prepares a matcher on the second
 * before asking about single offsets or ranges. Random mode accepts offsets in any order, while
 * sequential mode only moves forward.
 */
#include "repository/composition_matcher.h"

#include <gtest/gtest.h>

#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "support/composition_test_support.h"

namespace {

using namespace DedupEngine;
using namespace composition_test;
using palisor::testing::expectError;

constexpr uint8_t Stream = 4;
constexpr uint64_t Session = 9;

// Blocks 0-3: chunks 10-13 of bucket 2; 4-9: a hole; 10-13: zeros; 14-19: chunks 0-1 of bucket 7
// three times over.
class CompositionMatcherTest : public ::testing::Test {
protected:
    CompositionMatcherTest()
    {
        CompositionWrite writer(_root, Stream, Session);
        // A record in front puts the one under test at a later offset, so prepare() has to use the
        // head offset it is given.
        writeRecord(writer, sparseMaps(3));
        // The last argument of mapping counts extra repeats: 2 chunks with 2 repeats cover 2 * 3 =
        // 6 blocks, 14 to 19. The hole at 4-9 has no map at all.
        _head = writeRecord(writer, {mapping(0, Stream, 2, 10, 4), zeros(10, 4), mapping(14, Stream, 7, 0, 2, 2)});
    }

    static uint64_t at(uint64_t block) { return block * FIXED_CHUNK_LENGTH; }

    palisor::testing::TempDir _dir;
    const orvik::Path _root{makeRoot(_dir.path(), "Composition")};
    uint64_t _head = 0;
};

TEST_F(CompositionMatcherTest, FindsSourceAddressesZerosAndHoles)
{
    for (const bool random : {false, true}) {
        CompositionMatcher matcher(_root, Stream, Session, random);
        // The hole is not stored, so the record has three maps.
        EXPECT_EQ(matcher.prepare(_head), 3u);
        struct Case {
            uint64_t block;
            bool found;
            bool zero;
            ChunkAddress address;
        };
        // The blocks are in ascending order because the sequential matcher runs through the same
        // list. Block 17 is 3 blocks into the repeated map, and 3 % 2 = 1 selects chunk 1. Block
        // 20 is past the last map and is reported like a hole.
        const Case cases[] = {
            {0, true, false, ChunkAddress(Stream, 2, 10)},
            {3, true, false, ChunkAddress(Stream, 2, 13)},
            {4, false, false, {}},
            {9, false, false, {}},
            {11, true, true, {}},
            {14, true, false, ChunkAddress(Stream, 7, 0)},
            {17, true, false, ChunkAddress(Stream, 7, 1)},
            {19, true, false, ChunkAddress(Stream, 7, 1)},
            {20, false, false, {}},
        };
        for (const auto& c : cases) {
            const auto info = matcher.getSourceAddressInfo(at(c.block));
            EXPECT_EQ(info.isSourceAddressFound, c.found) << c.block;
            EXPECT_EQ(info.isSourceChunkTypeZero, c.zero) << c.block;
            EXPECT_EQ(info.sourceAddress, c.address) << c.block;
        }
        // The last lookup was block 20, offset 81920. Going back to block 1 works in random mode
        // and is refused in sequential mode.
        if (random) {
            EXPECT_EQ(matcher.getSourceAddressInfo(at(1)).sourceAddress, ChunkAddress(Stream, 2, 11));
        } else {
            expectError<orvik::exception::InvalidArgument>([&] { matcher.getSourceAddressInfo(at(1)); },
                                                           "Invalid backward offset [4096] compares to [81920]");
        }
    }
}

TEST_F(CompositionMatcherTest, RangesReturnTheirMapsAndTheMapAtTheEnd)
{
    CompositionMatcher matcher(_root, Stream, Session, true);
    matcher.prepare(_head);
    // Maps are cut to the range: the first starts at block 2, so its address moves from chunk 10
    // to 12, and the zero map ends at block 12. The hole between them adds no entry.
    const auto inMap = matcher.getRangeChunkMapReadInfo(at(2), at(12));
    ASSERT_EQ(inMap.chunkMapReadsInRange.size(), 2u);
    EXPECT_EQ(inMap.chunkMapReadsInRange.front().getAddress(), ChunkAddress(Stream, 2, 12));
    EXPECT_EQ(inMap.chunkMapReadsInRange.back().getEndOffset(), at(12));
    // The end is exclusive for the list, but the map covering block 12 is still returned
    // separately, here the zero map.
    EXPECT_TRUE(inMap.endOffsetChunkMapRead.isZero());

    // Block 6 lies in the hole, so there is no map at the end offset and an empty one is returned.
    const auto inHole = matcher.getRangeChunkMapReadInfo(at(0), at(6));
    EXPECT_EQ(inHole.chunkMapReadsInRange.size(), 1u);
    EXPECT_TRUE(inHole.endOffsetChunkMapRead.empty());
}

} // namespace
