/*
 * Checks BitmapContext, which keeps one bit per block, lowest bit first in each byte, and answers
 * whether byte ranges hold meaningful data. The tests cover fractions of set bits, range queries,
 * changing the block size, combining bitmaps and dumping to a file. A rule runs through them:
 * whatever lies past the end of the bitmap counts as meaningful, and range queries log it.
 * Expected bytes are written out by hand, except in one test that compares resizing with range
 * queries on the original.
 */
#include <agent-backup-utils/platform/bitmap-context.h>

#include "support/captured_log_test.h"

#include <palisor/testing/file_io.h>

#include <gtest/gtest.h>

#include <random>

#include <string>
#include <vector>

using agentbackuputils::BitmapContext;
using palisor::testing::readFile;
using Bytes = std::vector<uint8_t>;

namespace {

BitmapContext makeContext(Bytes bytes, uint64_t blockSize)
{
    BitmapContext context;
    // A fatal ASSERT does not compile in a function that returns a value, so a failed initialize
    // is reported and the test goes on.
    EXPECT_EQ(context.initialize(std::move(bytes), blockSize), 0);
    return context;
}

Bytes bytesOf(const BitmapContext& context)
{
    // getBitmapLength() counts bytes, not bits, so it serves directly as the end offset.
    return Bytes(context.getBitmap(), context.getBitmap() + context.getBitmapLength());
}

size_t countOf(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class BitmapContextTest : public abu_test::CapturedLogTest {};

} // namespace

TEST_F(BitmapContextTest, MeaningfulFraction)
{
    // With no bitmap at all everything counts as meaningful, so the fraction is 1 rather than 0.
    EXPECT_EQ(BitmapContext().getMeaningfulPercentage(), 1.0);
    EXPECT_EQ(BitmapContext().getBlockSize(), 0u);
    EXPECT_EQ(BitmapContext().getBitmapLength(), 0u);
    struct Case {
        Bytes bytes;
        double fraction;
    };
    const Case cases[] = {
        {{0x01}, 0.125},
        {{0x00, 0x00}, 0.0},
        {{0xFF, 0xFF}, 1.0},
        {{0xF0, 0x0F, 0x00, 0x81}, 10.0 / 32.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(makeContext(c.bytes, 4096).getMeaningfulPercentage(), c.fraction);
    }
}

// Rescaling by whole factors in either direction gives what a bit-by-bit look at the ranges gives.
TEST_F(BitmapContextTest, ResizeByWholeFactorsMatchesTheRanges)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(11);
    Bytes bytes(40);
    for (auto& byte : bytes) {
        // About three bytes in four are zero; with dense random data nearly every coarse block
        // would be set and clear ones would hardly be tested.
        byte = static_cast<uint8_t>(random() % 4 == 0 ? random() : 0);
    }
    const uint64_t sizes[][2] = {{65536, 4096}, {4096, 1048576}, {4096, 12288}, {24576, 4096}, {512, 4096}};
    for (const auto& [from, to] : sizes) {
        const BitmapContext original = makeContext(bytes, from);
        BitmapContext context = original;
        context.resizeBlockSize(to);
        ASSERT_EQ(context.getBlockSize(), to);
        // The loop covers the padding bits of the last byte too. From 4096 to 1048576, 320 old
        // bits fill 1.25 new blocks, so bits 2 to 7 lie past the end and both sides must call them
        // set.
        for (uint64_t bit = 0; bit < context.getBitmapLength() * 8; ++bit) {
            const bool set = (context.getBitmap()[bit / 8] >> (bit % 8) & 1u) != 0;
            EXPECT_EQ(set, original.isIntervalMeaningful(bit * to, to)) << from << " to " << to << " bit " << bit;
        }
    }
}

TEST_F(BitmapContextTest, MeaningfulFractionOfALength)
{
    EXPECT_EQ(BitmapContext().getMeaningfulPercentage(4096), 1.0);
    // Bits 0, 1 and 9 set: 16 blocks of 4096 bytes.
    const BitmapContext context = makeContext({0x03, 0x02}, 4096);
    struct Case {
        uint64_t length;
        double fraction;
    };
    const Case cases[] = {
        {16 * 4096, 3.0 / 16.0},
        {4 * 4096, 2.0 / 4.0},       // bit 9 and the rest are not counted
        {4 * 4096 + 1, 2.0 / 5.0},   // a partial block counts whole
        {10 * 4096, 3.0 / 10.0},     // ends inside the second byte
        {20 * 4096, (3.0 + 4) / 20}, // four blocks past the bitmap count as set
        {0, 1.0},
    };
    // A length of 0 gives 1.0, like an absent bitmap, and avoids dividing by zero blocks.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(context.getMeaningfulPercentage(c.length), c.fraction) << c.length;
    }
}

TEST_F(BitmapContextTest, IntervalChecks)
{
    // Bits 3 and 9 set, 2 bytes = 16 blocks of 4096 bytes.
    const BitmapContext context = makeContext({0x08, 0x02}, 4096);
    struct Case {
        uint64_t offset;
        uint64_t length;
        bool meaningful;
    };
    const Case cases[] = {
        {0, 3 * 4096, false},           // blocks 0-2
        {0, 3 * 4096 + 1, true},        // reaches into block 3
        {3 * 4096 + 4095, 1, true},     // last byte of block 3
        {4 * 4096, 5 * 4096, false},    // blocks 4-8
        {4 * 4096, 5 * 4096 + 1, true}, // reaches block 9
        {10 * 4096, 6 * 4096, false},   // ends exactly at the last bit
        {4 * 4096, 0, false},           // empty range on a boundary
        {3 * 4096, 0, false},           // empty range on a set block's boundary
    };
    for (const auto& c : cases) {
        EXPECT_EQ(context.isIntervalMeaningful(c.offset, c.length), c.meaningful) << c.offset << "+" << c.length;
    }
    // None of the cases passes the end, not even the one that stops exactly at block 16, so
    // nothing may have been logged yet.
    EXPECT_EQ(log().find("is greater than"), std::string::npos);

    // Blocks 10 to 16 are asked for but the last one held is 15, so the answer is true although
    // bits 10 to 15 are clear.
    EXPECT_TRUE(context.isIntervalMeaningful(10 * 4096, 7 * 4096));
    EXPECT_NE(log().find("[INFO][bitmap-context.cpp:"), std::string::npos) << log();
    EXPECT_NE(log().find("request block 40960 28672 is greater than that in bitmap (length 2)\n"), std::string::npos)
        << log();
}

TEST_F(BitmapContextTest, ResizeBetweenBlockSizes)
{
    struct Case {
        const char* name;
        Bytes bytes;
        uint64_t from;
        uint64_t to;
        Bytes expected;
        size_t pastEndLines;
    };
    // 32 bytes hold 256 bits, and 256 blocks of 4096 bytes make exactly 1 MiB, so the whole bitmap
    // shrinks to one bit. The other 7 bits of its byte lie past the end, which sets them and logs
    // 7 lines.
    Bytes oneBitSet(32, 0);
    oneBitSet[31] = 0x80;
    Bytes expanded(32, 0);
    for (size_t i = 0; i < 32; i += 4) {
        // Old bits alternate 1,0: each old bit becomes sixteen new ones (two bytes).
        expanded[i] = 0xFF;
        expanded[i + 1] = 0xFF;
    }
    // In "not a divisor", old bit 1 covers bytes 3000 to 5999 and so sets new bits 0 and 1. The
    // old bitmap ends at byte 24000, inside new block 5, so bits 5 to 7 are set as past the end,
    // giving 0xE3. In "coarser by two", old bits 0, 7, 11 and 12 become 0, 3, 5 and 6, which is
    // 0x69.
    const Case cases[] = {
        {"to 1 MiB, any set", oneBitSet, 4096, 1048576, {0xFF}, 7},
        {"to 1 MiB, none set", Bytes(32, 0), 4096, 1048576, {0xFE}, 7},
        {"finer repeats bits", {0x55, 0x55}, 65536, 4096, expanded, 0},
        {"same size unchanged", {0x12, 0x34}, 4096, 4096, {0x12, 0x34}, 0},
        {"not a divisor", {0x02}, 3000, 4096, {0xE3}, 3},
        {"coarser by two", {0x81, 0x18}, 512, 1024, {0x69}, 0},
    };
    for (const auto& c : cases) {
        // Counted before each case so that lines logged by earlier cases are left out of the
        // difference.
        const size_t before = countOf(log(), "is greater than");
        BitmapContext context = makeContext(c.bytes, c.from);
        context.resizeBlockSize(c.to);
        EXPECT_EQ(bytesOf(context), c.expected) << c.name;
        EXPECT_EQ(context.getBlockSize(), c.to) << c.name;
        EXPECT_EQ(countOf(log(), "is greater than") - before, c.pastEndLines) << c.name;
    }
}

TEST_F(BitmapContextTest, AndOrWithPadding)
{
    struct Case {
        const char* name;
        Bytes own;
        Bytes other;
        Bytes anded;
        Bytes ored;
    };
    // Where one bitmap is shorter, the longer one's remaining bytes are taken unchanged by AND as
    // well as OR; treating the gap as zeros would make AND drop blocks.
    const Case cases[] = {
        {"same length", {0xF0, 0x0F}, {0x3C, 0xFF}, {0x30, 0x0F}, {0xFC, 0xFF}},
        {"other shorter", {0xF0, 0x0F, 0xAA}, {0x3C}, {0x30, 0x0F, 0xAA}, {0xFC, 0x0F, 0xAA}},
        {"own shorter", {0xF0}, {0x3C, 0x55}, {0x30, 0x55}, {0xFC, 0x55}},
        {"other empty", {0x12}, {}, {0x12}, {0x12}},
        {"own empty", {}, {0x34}, {0x34}, {0x34}},
    };
    for (const auto& c : cases) {
        BitmapContext anded = makeContext(c.own, 4096);
        BitmapContext ored = makeContext(c.own, 4096);
        // The differing block size shows that bytes are combined position by position without
        // rescaling, and that the target keeps its own size.
        const BitmapContext other = makeContext(c.other, 512);
        anded.andBitmap(other);
        ored.orBitmap(other);
        EXPECT_EQ(bytesOf(anded), c.anded) << c.name;
        EXPECT_EQ(bytesOf(ored), c.ored) << c.name;
        EXPECT_EQ(anded.getBlockSize(), 4096u) << c.name;
    }
}

TEST_F(BitmapContextTest, DumpWritesRawBytes)
{
    const BitmapContext context = makeContext({0x00, 0xFF, 0x0A}, 4096);
    const std::string path = dir / "bitmap.bin";
    ASSERT_EQ(context.dumpToFile(path), 0);
    // The explicit length is needed because the first byte is zero and would otherwise end the
    // string.
    EXPECT_EQ(readFile(path), std::string("\x00\xFF\x0A", 3));

    EXPECT_EQ(context.dumpToFile(dir / "missing/bitmap.bin"), -1);
    EXPECT_NE(log().find("[ERROR][bitmap-context.cpp:"), std::string::npos);
    // The 2 is ENOENT, since the parent folder does not exist.
    EXPECT_NE(log().find("Failed to open file '" + (dir / "missing/bitmap.bin") + "', 2\n"), std::string::npos)
        << log();

    // /dev/full opens normally but fails writes with ENOSPC, which covers the write error path;
    // the check is skipped where the device is missing.
    if (::access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(context.dumpToFile("/dev/full"), -1);
    }
}

TEST_F(BitmapContextTest, ZeroBlockSizeIsHandledWithoutDividing)
{
    BitmapContext context = makeContext({0x00}, 0);
    // The one byte is clear, yet the answer is true: without a block size no range can be ruled
    // out.
    EXPECT_TRUE(context.isIntervalMeaningful(0, 4096));
    context.resizeBlockSize(4096);
    EXPECT_EQ(context.getBlockSize(), 0u);
    context = makeContext({0x01}, 4096);
    // A new size of 0 is ignored, leaving both the bits and the old block size as they were.
    context.resizeBlockSize(0);
    EXPECT_EQ(bytesOf(context), Bytes{0x01});
    EXPECT_EQ(context.getBlockSize(), 4096u);
}
