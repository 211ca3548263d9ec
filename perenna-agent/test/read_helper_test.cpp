// Walking a read result range by range, and the text forms of the stream API's small records.
#include <gtest/gtest.h>

#include <string>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-agent/backup/dedup_file.h"
#include "zelmdedup-agent/backup/read_helper.h"
#include "zelmdedup-agent/backup_reader/meta_result.h"

namespace {

using DedupAgent::ReadHelper;
using DedupEngine::CBT;
using palisor::testing::expectError;
namespace ex = orvik::exception;

TEST(ReadHelper, HandsOutZeroRangesAndEachRangesBytesInOrder)
{
    // Sized for the two data ranges, 100 + 28. The zero range takes up 4096 bytes of offsets but
    // none of these.
    std::string bytes(128, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i);
    }
    const DedupEngine::CBTList ranges{{0, 4096, true, CBT::Source::None},
                                      {4096, 100, false, CBT::Source::LastVersion},
                                      {4196, 28, false, CBT::Source::BackupTemp}};
    ReadHelper helper(4224, ranges, bytes.data(), 128);
    // The helper keeps its own copy.
    bytes.assign(128, 'x');
    EXPECT_EQ(helper.endOffset(), 4224u);

    auto [done, range, data] = helper.read();
    // A zero range comes back with a null pointer and leaves the data position at 0, so null data
    // does not mean the end; done does.
    EXPECT_FALSE(done);
    EXPECT_EQ(range, ranges.front());
    EXPECT_EQ(data, nullptr);
    std::tie(done, range, data) = helper.read();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(range.len, 100u);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[99], 99);
    std::tie(done, range, data) = helper.read();
    ASSERT_NE(data, nullptr);
    // The second data range starts right after the first one's 100 bytes, and since each byte
    // holds its index the value shows the position.
    EXPECT_EQ(data[0], 100);
    EXPECT_EQ(data[27], 127);
    std::tie(done, range, data) = helper.read();
    EXPECT_TRUE(done);
    // Past the end the range is a default one, so callers must test done before using it.
    EXPECT_EQ(range, CBT{});
    EXPECT_EQ(data, nullptr);
}

TEST(ReadHelper, ResultsWithoutMatchingBytesAreRefused)
{
    ReadHelper empty(0, {}, nullptr, 0);
    EXPECT_TRUE(std::get<0>(empty.read()));
    // Ranges and bytes must agree at construction: one byte with no range to claim it is refused,
    // and so is a size with a null pointer.
    expectError<ex::Exception>([] { ReadHelper(0, {}, "x", 1); }, "no data should return ==> dataSize[1].");
    const DedupEngine::CBTList one{{0, 64, false, CBT::Source::BackupComposition}};
    expectError<ex::Exception>([&] { ReadHelper(64, one, nullptr, 64); }, "dataSize[64] > 0 but no data provided.");

    // A null pointer with size 0 passes the constructor even though a data range is waiting. The
    // mismatch surfaces at the first read.
    ReadHelper noBytes(64, one, nullptr, 0);
    expectError<ex::Exception>(
        [&] { noBytes.read(); },
        "no data provided.  cbt[offset[0], end offset[64], is_zero[0], source from[BackupComposition]], "
        "_dataOff[0], _dataSize[0].");

    // A range longer than the bytes left is refused and offered again.
    const std::string bytes(96, 'd');
    // The ranges need 128 bytes but 96 are given. The first takes 64, leaving 32 for a range of
    // 64.
    ReadHelper shortBytes(128, {{0, 64, false, CBT::Source::None}, {64, 64, false, CBT::Source::None}}, bytes.data(),
                          96);
    EXPECT_NE(std::get<2>(shortBytes.read()), nullptr);
    // The second attempt must report the same range and the same _dataOff of 64, which proves that
    // a failed read does not advance the helper.
    for (int attempt = 0; attempt < 2; ++attempt) {
        expectError<ex::Exception>([&] { shortBytes.read(); },
                                   "invalid cbt len or data size.  cbt offset[64], cbt len[64], _dataOff[64], "
                                   "_dataSize[96].");
    }
}

TEST(StreamRecordTexts, RenderAsPeersAndLogsExpect)
{
    DedupAgent::BackupReader::MetaResult result;
    EXPECT_EQ(result.str(), R"({"cbts":[],"data_size":0,"end_offset":0,"offset":0})");
    result.offset = 4096;
    result.endOff = 12288;
    result.dataSize = 8192;
    // Source 7 has no name. The JSON form writes the number, so it survives there, while the text
    // form below leaves the name empty.
    result.cbts = {{4096, 8192, false, CBT::Source::LastVersion}, {12288, 4096, true, static_cast<CBT::Source>(7)}};
    EXPECT_EQ(result.str(), R"({"cbts":[{"is_zero":false,"len":8192,"offset":4096,"src":1},)"
                            R"({"is_zero":true,"len":4096,"offset":12288,"src":7}],"data_size":8192,)"
                            R"("end_offset":12288,"offset":4096})");
    EXPECT_EQ(result.cbts.front().str(), "offset[4096], end offset[12288], is_zero[0], source from[LastVersion]");
    // The text form shows the end and not the length: 12288 + 4096 = 16384.
    EXPECT_EQ(result.cbts.back().str(), "offset[12288], end offset[16384], is_zero[1], source from[]");

    EXPECT_EQ(orvik::TargetInfo().str(), "targetType[], targetId[]");
    EXPECT_EQ(DedupAgent::Backup::CloneInfo(4096, 8192).str(), "CloneInfo:  cloneOffset: 4096, cloneLength: 8192");

    using Params = DedupAgent::Backup::DedupFile::BeginParams;
    // Default parameters still print each label with an empty or zero value, so the line keeps its
    // shape.
    EXPECT_EQ(Params().toStr(), "filepath [], last version path[], os name[], extra flag[0], "
                                "targetInfo[targetType[], targetId[]], chainId[], defragments size [0]");
    DedupEngine::FileExtraFlag flags;
    flags.set(DedupEngine::FileExtraFlag::FORCE_REF);
    const Params params(orvik::Path("vm/disk.img"), "Linux", orvik::Path("vm/disk.img.1"), flags,
                        orvik::TargetInfo{"vm", "42"}, {{0, 4096}, {8192, 4096}}, "chain-1");
    // The flags print as their numeric value, 8 for FORCE_REF alone, and the fragment list prints
    // as its count, not its entries.
    EXPECT_EQ(params.toStr(), "filepath [vm/disk.img], last version path[vm/disk.img.1], os name[Linux], "
                              "extra flag[8], targetInfo[targetType[vm], targetId[42]], chainId[chain-1], "
                              "defragments size [2]");
}

} // namespace
