/*
 * Checks the two halves of block alignment: cutting a byte range at 4096-byte boundaries, and
 * merging neighbouring records back into one. A record is a PObject with offset, length, two flags
 * and, only when it carries data, a buffer. Merging changes the left record in place and returns
 * 0, or returns -1 when the two cannot be joined. The helpers build such records and read their
 * buffers back for comparison.
 */
#include "event-handlers/backup/file/block_alignment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Pieces = std::vector<AlignedPiece>;

TEST(BlockAlignment, SplitAlignedCutsAtBlockBoundaries)
{
    // The range 100+10000 ends at 10100: 3996 bytes reach the first boundary, one whole block
    // follows, and 1908 bytes remain. Whole blocks in a row stay one piece, as the three in 12293
    // bytes do, and an empty range gives no piece.
    const std::vector<std::pair<AlignedPiece, Pieces>> cases = {
        {{100, 10000}, {{100, 3996}, {4096, 4096}, {8192, 1908}}},
        {{8192, 4096}, {{8192, 4096}}},
        {{0, 1000}, {{0, 1000}}},
        {{4000, 50}, {{4000, 50}}},
        {{4000, 96}, {{4000, 96}}},
        {{4000, 97}, {{4000, 96}, {4096, 1}}},
        {{0, 3 * 4096 + 5}, {{0, 3 * 4096}, {3 * 4096, 5}}},
        {{0, 0}, {}},
    };
    for (const auto& [range, expected] : cases) {
        EXPECT_EQ(splitAligned(range.offset, range.length), expected) << range.offset << "+" << range.length;
    }
}

// Without data the buffer key is not set at all, which is how a bare range is told from a data
// block; the flags are independent of it.
PObject block(uint64_t offset, uint64_t length, bool used, bool changed, const std::string* data = nullptr)
{
    PObject record;
    record["image_uuid"] = "image";
    record["offset"] = offset;
    record["length"] = length;
    record["used"] = used;
    record["changed"] = changed;
    if (data != nullptr) {
        record["buffer"].binary().assign(data->data(), static_cast<uint32_t>(data->size()));
    }
    return record;
}

std::string bufferOf(const PObject& record)
{
    const PObject::Binary& b = record.get("buffer").asBinary();
    // The size is passed explicitly because merged buffers contain zero bytes, which would end a C
    // string early.
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(BlockAlignment, MergeJoinsDataWithZerosForARange)
{
    const std::string head(512, 'a');
    PObject left = block(4096, 512, true, true, &head);
    const PObject right = block(4608, 3584, false, false);
    ASSERT_EQ(mergeBlocks(left, right), 0);
    EXPECT_EQ(left.get("length").asUInt64(), 4096u);
    EXPECT_EQ(left.get("offset").asUInt64(), 4096u);
    EXPECT_EQ(bufferOf(left), head + std::string(3584, '\0'));
    // The 512 data bytes and 3584 zeros fill exactly one block, and the capacity must be no larger
    // than that.
    EXPECT_EQ(left.get("buffer").asBinary().capacity(), 4096u);
    EXPECT_TRUE(left.get("used").asBool());
    EXPECT_TRUE(left.get("changed").asBool());

    // A range in front of data: zeros then the data.
    const std::string tail(1000, 'z');
    PObject range = block(0, 3096, false, false);
    ASSERT_EQ(mergeBlocks(range, block(3096, 1000, true, true, &tail)), 0);
    EXPECT_EQ(bufferOf(range), std::string(3096, '\0') + tail);
    // Two ranges stay without buffer.
    PObject bare = block(0, 100, false, false);
    ASSERT_EQ(mergeBlocks(bare, block(100, 3996, false, true)), 0);
    EXPECT_FALSE(bare.isMember("buffer"));
}

TEST(BlockAlignment, MergeFlagsTable)
{
    struct Row {
        bool lu, lc, ru, rc, used, changed;
    };
    // The merged record is used if either side is. In these rows a changed flag counts only from a
    // used side, so used-unchanged with unused-changed gives unchanged; when neither side is used,
    // one changed side is enough.
    const std::vector<Row> rows = {
        {true, true, false, false, true, true},   {true, false, false, true, true, false},
        {false, true, true, false, true, false},  {false, false, false, false, false, false},
        {false, false, false, true, false, true}, {true, false, true, false, true, false},
        {false, true, false, true, false, true},  {true, false, false, false, true, false},
    };
    for (const Row& row : rows) {
        PObject left = block(0, 100, row.lu, row.lc);
        ASSERT_EQ(mergeBlocks(left, block(100, 100, row.ru, row.rc)), 0);
        EXPECT_EQ(left.get("used").asBool(), row.used) << row.lu << row.lc << row.ru << row.rc;
        EXPECT_EQ(left.get("changed").asBool(), row.changed) << row.lu << row.lc << row.ru << row.rc;
    }
}

TEST(BlockAlignment, MergeRefusesAnUnalignedLeftAndAGap)
{
    const std::string data(100, 'd');
    // The right record does follow directly at 200, so the refusal comes from the left one
    // starting at 100, off a block boundary.
    PObject unaligned = block(100, 100, true, true, &data);
    EXPECT_EQ(mergeBlocks(unaligned, block(200, 100, true, true)), -1);
    // Here the left start is aligned, but it ends at 100 and the right begins at 101. The refused
    // merge must leave the left record's length alone and add no buffer, although the right one
    // has data.
    PObject gap = block(0, 100, true, true);
    EXPECT_EQ(mergeBlocks(gap, block(101, 100, true, true, &data)), -1);
    EXPECT_EQ(gap.get("length").asUInt64(), 100u);
    EXPECT_FALSE(gap.isMember("buffer"));
}

} // namespace
