#include "zelmdedup-agent/backup_buffer/segment_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"

namespace {

using DedupAgent::DataRange;
using DedupAgent::DataRangeList;
using DedupAgent::DataSrcType;
using DedupAgent::ReadMeta;
using DedupAgent::SegmentData;
using palisor::testing::expectError;

constexpr DataSrcType Seg = DataSrcType::FirstWriteBuffer;
constexpr DataSrcType Src = DataSrcType::ReadCache;

// The file behind a segment: serves its bytes through the read callback and records each call.
struct SourceFile {
    std::string bytes;
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    // Delivers this many bytes fewer than asked, when set.
    uint64_t shortBy = 0;

    explicit SourceFile(size_t size) : bytes(size, '\0')
    {
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>('a' + i % 26);
        }
    }

    DedupAgent::ReadCB callback()
    {
        return [this](uint64_t off, char* buf, uint64_t len) -> ReadMeta {
            calls.emplace_back(off, len);
            const uint64_t delivered = len - std::min(len, shortBy);
            bytes.copy(buf, delivered, off);
            return {delivered, {{off, delivered, Src}}};
        };
    }
};

TEST(SegmentData, RangeChecksAcceptTheLastByteAndRefuseBeyondIt)
{
    struct Case {
        uint64_t start;
        size_t size;
        const char* error; // empty: accepted
    } const cases[] = {
        {4095, 1, ""},
        {0, 4096, ""},
        {4096, 0, ""},
        {4095, 2, "[bug] over size start[4095] expectStart[0] size[2] expectSize[4096]"},
        {4097, 0, "[bug] over size start[4097] expectStart[0] size[0] expectSize[4096]"},
        {1, UINT64_MAX, "[bug] over size start[1] expectStart[0] size[18446744073709551615] expectSize[4096]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        if (*c.error == '\0') {
            EXPECT_EQ(SegmentData::check_vaild(c.start, c.size, 0, 4096), c.start + c.size);
        } else {
            expectError<orvik::exception::InvalidArgument>([&] { SegmentData::check_vaild(c.start, c.size, 0, 4096); },
                                                           c.error);
        }
    }
    expectError<orvik::exception::InvalidArgument>([] { SegmentData::check_vaild(99, 1, 100, 10); },
                                                   "[bug] start[99] should > expectStart[100] size[1] expectSize[10]");

    SegmentData seg(8192, 4096, Seg);
    EXPECT_NO_THROW(seg.write(12287, "x", 1));
    EXPECT_THROW(seg.write(12287, "xy", 2), orvik::exception::InvalidArgument);
}

TEST(SegmentData, TouchingWritesStayApartAndAreReadWithoutTheCallback)
{
    SourceFile file(100);
    SegmentData seg(0, 100, Seg);
    seg.write(0, std::string(10, 'A').data(), 10);
    seg.write(10, std::string(10, 'B').data(), 10);
    EXPECT_EQ(seg.getValidRanges(), (std::map<uint64_t, uint64_t>{{0, 10}, {10, 20}}));

    std::string out(20, '\0');
    const ReadMeta meta = seg.read(0, out.data(), 20, file.callback());
    EXPECT_TRUE(file.calls.empty());
    EXPECT_EQ(meta.first, 20u);
    EXPECT_EQ(meta.second, (DataRangeList{{0, 10, Seg}, {10, 10, Seg}}));
    EXPECT_EQ(out, std::string(10, 'A') + std::string(10, 'B'));
}

TEST(SegmentData, OverlappingWritesJoinIntoOneRange)
{
    SegmentData seg(1000, 100, Seg);
    seg.write(1000, "0123456789", 10);
    seg.write(1020, "abcdefghij", 10);
    seg.write(1050, "z", 1);
    seg.write(1005, "XXXXXXXXXXXXXXXXXXXX", 20);
    EXPECT_EQ(seg.getValidRanges(), (std::map<uint64_t, uint64_t>{{1000, 30 + 1000}, {1050, 1051}}));
    EXPECT_EQ(std::string(seg.getData(), 30), "01234XXXXXXXXXXXXXXXXXXXXfghij");
    seg.write(1010, "", 0);
    EXPECT_EQ(seg.getValidRanges().size(), 2u);
}

TEST(SegmentData, ReadsReportEveryTouchedRangeWholeAndFillTheGaps)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> written; // [start, end)
        uint64_t off;
        uint64_t len;
        DataRangeList expected;
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        std::map<uint64_t, uint64_t> validAfter;
    } const cases[] = {
        {"inside one range", {{0, 100}}, 5, 1, {{0, 100, Seg}}, {}, {{0, 100}}},
        {"empty segment", {}, 20, 30, {{20, 30, Src}}, {{20, 30}}, {{20, 50}}},
        {"gaps around two ranges",
         {{10, 20}, {30, 40}},
         0,
         50,
         {{0, 10, Src}, {10, 10, Seg}, {20, 10, Src}, {30, 10, Seg}, {40, 10, Src}},
         {{0, 10}, {20, 10}, {40, 10}},
         {{0, 50}}},
        {"range reaching past the read", {{0, 100}}, 50, 100, {{0, 100, Seg}, {100, 50, Src}}, {{100, 50}}, {{0, 150}}},
        {"range beginning before and one untouched",
         {{10, 30}, {60, 70}},
         20,
         20,
         {{10, 20, Seg}, {30, 10, Src}},
         {{30, 10}},
         {{10, 40}, {60, 70}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourceFile file(200);
        SegmentData seg(0, 200, Seg);
        std::string expectedBytes = file.bytes;
        for (const auto& [start, end] : c.written) {
            const std::string data(end - start, 'W');
            seg.write(start, data.data(), data.size());
            expectedBytes.replace(start, data.size(), data);
        }
        std::string out(c.len, '\0');
        const ReadMeta meta = seg.read(c.off, out.data(), c.len, file.callback());
        EXPECT_EQ(meta.first, c.len);
        EXPECT_EQ(meta.second, c.expected);
        EXPECT_EQ(file.calls, c.calls);
        EXPECT_EQ(seg.getValidRanges(), c.validAfter);
        EXPECT_EQ(out, expectedBytes.substr(c.off, c.len));
    }
}

TEST(SegmentData, AShortDeliveryFailsAndLeavesNothingNewlyValid)
{
    SourceFile file(100);
    file.shortBy = 1;
    std::string out(100, '\0');

    SegmentData empty(0, 100, Seg);
    expectError<orvik::exception::Exception>([&] { empty.read(0, out.data(), 100, file.callback()); },
                                             "unexpected read ret[99] len[100]");
    EXPECT_TRUE(empty.getValidRanges().empty());

    SegmentData partial(0, 100, Seg);
    partial.write(40, "xx", 2);
    expectError<orvik::exception::Exception>([&] { partial.fillup(file.callback()); },
                                             "unexpected read size[39] expect[40]");
    EXPECT_EQ(partial.getValidRanges(), (std::map<uint64_t, uint64_t>{{40, 42}}));
}

TEST(SegmentData, FillupMakesTheWholeSegmentValid)
{
    SourceFile file(300);
    SegmentData seg(100, 200, Seg);
    seg.write(150, "mine", 4);
    seg.fillup(file.callback());
    EXPECT_EQ(seg.getValidRanges(), (std::map<uint64_t, uint64_t>{{100, 300}}));
    std::string expected = file.bytes.substr(100, 200);
    expected.replace(50, 4, "mine");
    EXPECT_EQ(std::string(seg.getData(), 200), expected);
}

TEST(SegmentData, ResetKeepsTheBufferButNoValidByte)
{
    SourceFile file(8192);
    SegmentData seg(0, 4096, Seg);
    seg.write(0, "keep", 4);
    const char* before = seg.getData();
    seg.reset(4096, 4096);
    EXPECT_EQ(seg.getData(), before);
    EXPECT_EQ(std::string(seg.getData(), 4), "keep");
    EXPECT_TRUE(seg.getValidRanges().empty());

    std::string out(4, '\0');
    EXPECT_EQ(seg.read(4096, out.data(), 4, file.callback()).second, (DataRangeList{{4096, 4, Src}}));
    EXPECT_EQ(out, file.bytes.substr(4096, 4));

    seg.reset(0, 10);
    EXPECT_EQ(seg.getSize(), 10u);
    EXPECT_EQ(std::string(seg.getData(), 10), std::string(10, '\0'));
}

class SegmentSpill : public ::testing::Test {
protected:
    void SetUp() override { palisor::testing::writeFile(spill, std::string(8192, 's')); }

    palisor::testing::TempDir dir;
    std::string spill = dir / "spill";
};

TEST_F(SegmentSpill, DumpedBytesLoadBackAtTheirPosition)
{
    const auto seg = DedupAgent::SegmentDataFactory::createWriteSegmentData(4096, 4096, Seg);
    const std::string bytes = SourceFile(4096).bytes;
    seg->write(4096, bytes.data(), bytes.size());
    const auto file = seg->dump(spill, 8192);
    EXPECT_EQ(file->getOff(), 4096u);
    EXPECT_EQ(file->getLseekOffset(), 8192u);
    EXPECT_EQ(file->getLength(), 4096u);
    EXPECT_EQ(palisor::testing::readFile(spill), std::string(8192, 's') + bytes);

    std::string back(4096, '\0');
    EXPECT_EQ(file->load(spill, back.data(), back.size()), 4096u);
    EXPECT_EQ(back, bytes);

    EXPECT_EQ(DedupAgent::SegmentDataFactory::createReadSegmentData(0, 4096), nullptr);
}

TEST_F(SegmentSpill, DumpAndLoadRefuseWhatDoesNotFit)
{
    const auto seg = DedupAgent::SegmentDataFactory::createWriteSegmentData(0, 4096, Seg);
    expectError<orvik::exception::InvalidArgument>([&] { seg->dump(spill, 8193); },
                                                   "lseekOffset[8193] > fileSize[8192]");
    EXPECT_EQ(std::filesystem::file_size(spill), 8192u);
    EXPECT_THROW(seg->dump(dir / "missing", 0), orvik::exception::Exception);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    const auto file = seg->dump(spill, 4096);
    std::string wrong(4095, '\0');
    // The length check comes before the file is opened.
    expectError<orvik::exception::InvalidArgument>([&] { file->load(dir / "missing", wrong.data(), wrong.size()); },
                                                   "len[4095] != _length[4096] please provide same size buffer");

    std::string back(4096, '\0');
    std::string changed = palisor::testing::readFile(spill);
    changed[5000] ^= 1;
    palisor::testing::writeFile(spill, changed);
    const uint32_t changedCrc = orvik::crc32(0, changed.data() + 4096, 4096);
    expectError<orvik::exception::DataCorrupt>([&] { file->load(spill, back.data(), back.size()); },
                                               "crc32 check failed _crc[" + std::to_string(file->getCrc()) + "] crc[" +
                                                   std::to_string(changedCrc) + "]");

    std::filesystem::resize_file(spill, 6000);
    expectError<orvik::exception::DataCorrupt>([&] { file->load(spill, back.data(), back.size()); },
                                               "unexpected read ret[1904] len[4096] _lseekOffset[4096] path[" + spill +
                                                   "] pathSize[6000]");
}

TEST_F(SegmentSpill, APlainSegmentCannotBeDumped)
{
    const SegmentData seg(0, 4096, Seg);
    const std::string target = dir / "never";
    expectError<orvik::exception::Exception>([&] { seg.dump(target, 0); }, "[bug] not implemented");
    EXPECT_FALSE(std::filesystem::exists(target));
}

} // namespace
