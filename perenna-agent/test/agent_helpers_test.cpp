/*
 * Checks small agent helpers against fixed inputs: clipping block lists to an interval and finding
 * holes in them, splitting an image path into disk and version, mapping workload names to numbers,
 * and turning compression and CBT lists into text. The tests share no state and can run in any
 * order. Rejected input is checked by exception class and message. Just the last test captures the
 * log, because there the log line is the output.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-agent/backup_reader/backup_reader.h"
#include "zelmdedup-agent/util/block_list.h"
#include "zelmdedup-agent/util/image_path.h"
#include "zelmdedup-agent/util/workload_type.h"

namespace {

using orvik::BlockInfo;
using orvik::Range;
using palisor::testing::expectError;

// `chunks` counts units of 4096 bytes: block(16384, 2) covers 16384 up to 24576. The first member
// is the zero flag, off here.
BlockInfo block(uint64_t offset, uint64_t chunks)
{
    return {false, offset, chunks};
}

TEST(BlockList, RangesInsideTheIntervalKeepTheBlockOrder)
{
    const orvik::BlockInfoList blocks{block(16384, 2), block(0, 2), block(40960, 1), block(4096, 4)};
    // The interval is 4096 up to 24576. block(0, 2) ends at 8192 and is clipped to Range(4096,
    // 4096); the block at 40960 lies outside and drops out. Overlapping results stay separate,
    // neither sorted nor merged.
    EXPECT_EQ(DedupAgent::getRangesInInterval(blocks, 4096, 20480),
              (orvik::RangeList{Range(16384, 8192), Range(4096, 4096), Range(4096, 16384)}));
    EXPECT_TRUE(DedupAgent::getRangesInInterval(blocks, 49152, 4096).empty());
    // The block ends exactly where the interval starts; ends are exclusive, so no empty range
    // comes back.
    EXPECT_TRUE(DedupAgent::getRangesInInterval({block(0, 1)}, 4096, 4096).empty());
}

// Blocks may come unsorted or overlap; their union counts. In "covered short" they end at 12288
// and the interval at 16384, which leaves 4096 bytes open.
TEST(BlockList, AHoleIsAnyPartOfTheIntervalNoBlockCovers)
{
    struct Case {
        const char* name;
        orvik::BlockInfoList blocks;
        uint64_t offset;
        uint64_t length;
        bool hole;
    } const cases[] = {
        {"covered exactly", {block(0, 2), block(8192, 1)}, 0, 12288, false},
        {"covered short", {block(0, 2), block(8192, 1)}, 0, 16384, true},
        {"out of order", {block(8192, 1), block(0, 2)}, 0, 12288, false},
        {"overlapping blocks", {block(0, 2), block(4096, 2)}, 0, 12288, false},
        {"gap in the middle", {block(0, 1), block(8192, 1)}, 0, 12288, true},
        {"empty list", {}, 0, 4096, true},
        {"block starting before", {block(0, 3)}, 4096, 8192, false},
        {"block ending inside", {block(0, 2)}, 4096, 8192, true},
        {"zero flag ignored", {{true, 0, 1}}, 0, 4096, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DedupAgent::isBlockListsContainHole(c.blocks, c.offset, c.length), c.hole) << c.name;
    }
}

// The version is the directory name followed by the number in a trailing _{n}, or by 0 without
// one: rel5 and 12 give rel512, rel5 alone gives rel50. Only the last suffix is taken, and one
// that is not a number stays in the disk name.
TEST(ImagePath, DiskAndVersionComeFromTheLastTwoComponents)
{
    struct Case {
        const char* path;
        const char* disk;
        const char* version;
    } const cases[] = {
        {"/vol/rel5/disk_{12}.img", "disk", "rel512"},
        {"/vol/rel5/disk.img", "disk", "rel50"},
        {"//vol//rel5///disk.img", "disk", "rel50"},
        {"share/vol/rel5/disk_{1}.img", "disk", "rel51"},
        {"/vol/rel5/a_{1}_{2}.img", "a_{1}", "rel52"},
        {"/vol/rel5/d_{x}.img", "d_{x}", "rel50"},
        {"/vol/rel5/d_{2147483647}.img", "d", "rel52147483647"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DedupAgent::parseMacImagePath(c.path), std::make_pair(std::string(c.disk), std::string(c.version)))
            << c.path;
    }
    // Refused for their depth: in these tables an absolute path passes with three components and a
    // relative one with four.
    for (const char* path : {"/vol/disk.img", "/a/vol/rel5/disk.img", "disk.img"}) {
        expectError<orvik::exception::InvalidArgument>([&] { DedupAgent::parseMacImagePath(path); },
                                                       std::string("invalid img path: ") + path);
    }
    // Here the directories are fine and the file name is not, so the message names just that part.
    // 2147483648 is one more than the largest signed 32-bit number, which the table above accepts.
    for (const char* name : {"disk.vhd", "d_{2147483648}.img", ".img"}) {
        expectError<orvik::exception::InvalidArgument>(
            [&] { DedupAgent::parseMacImagePath(std::string("/vol/rel5/") + name); },
            std::string("parse uuid & sequence fail, invalid format: ") + name);
    }
}

TEST(WorkloadType, NamesMapToTheServerNumbersExactly)
{
    using DedupEngine::Grpc::Backup::Version::WorkloadType;
    EXPECT_EQ(DedupAgent::parseWorkloadType("PC"), WorkloadType::PC);
    EXPECT_EQ(DedupAgent::parseWorkloadType("PC"), 0);
    EXPECT_EQ(DedupAgent::parseWorkloadType("M365"), 5);
    EXPECT_EQ(DedupAgent::parseWorkloadType("CLOUDVM"), 6);
    for (const char* name : {"pc", "", "CLOUDVM "}) {
        expectError<orvik::exception::InvalidArgument>([&] { DedupAgent::parseWorkloadType(name); },
                                                       std::string("Invalid workload type[") + name + "]");
    }
}

TEST(CompressInfoText, EachTypeNumberIsFollowedByACommaAndABlank)
{
    using DedupEngine::CompressType;
    EXPECT_EQ(DedupAgent::BackupReader::toStr(
                  {{CompressType::Lz4, 10}, {CompressType::Lz4, 4096}, {CompressType::None, 4096}}),
              "1, 1, 0, ");
    EXPECT_EQ(DedupAgent::BackupReader::toStr({{CompressType::Compacted, 0}, {CompressType::ZSTD, 1}}), "4, 2, ");
    // The type is spelled out because a bare {} would fit both toStr overloads.
    EXPECT_EQ(DedupAgent::BackupReader::toStr(std::vector<DedupEngine::CompressInfo>{}), "");
}

TEST(CbtText, EachRangeIsFollowedByACommaAndABlankAndLoggedAsAnError)
{
    using Source = DedupEngine::CBT::Source;
    // The second number is a length while the text prints an end: 4096 + 8192 = 12288.
    const DedupEngine::CBTList cbts = {{4096, 8192, false, Source::LastVersion}, {0, 4096, true, Source::None}};
    EXPECT_EQ(DedupAgent::BackupReader::toStr(cbts),
              "offset[4096], end offset[12288], is_zero[0], source from[LastVersion], "
              "offset[0], end offset[4096], is_zero[1], source from[None], ");
    EXPECT_EQ(DedupAgent::BackupReader::toStr(DedupEngine::CBTList{}), "");

    palisor::testing::CapturedLog<Logger> log;
    ASSERT_TRUE(log.ready());
    DedupAgent::BackupReader::logCBTs(cbts);
    // An empty list logs nothing, so the two lines counted below come from the two ranges above.
    DedupAgent::BackupReader::logCBTs({});
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string first = "CBT: [offset[4096], end offset[12288], is_zero[0], source from[LastVersion]]";
    EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos) << lines[0];
    // Compares the end of the line, so what the logger puts in front does not matter, and shows
    // that toStr's trailing comma and blank are gone.
    EXPECT_EQ(lines[0].substr(lines[0].size() - first.size()), first);
    EXPECT_NE(lines[1].find("CBT: [offset[0], end offset[4096], is_zero[1], source from[None]]"), std::string::npos);
}

} // namespace
