/*
 * Runs the engine's command line tool as a separate process and compares its exit status, standard
 * output and standard error with exact texts. Binary inputs are built with the engine's own record
 * and segment classes and passed as base64 arguments. The bucket tests first write a real bucket
 * file into a temporary pool, which the tool then opens by path, stream and bucket number. Failing
 * runs are expected to end with status 255.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/encoding.h"
#include "palisor/testing/command.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "support/bucket_test_support.h"
#include "zelmdedup-engine/repository/bucket_file_write.h"
#include "zelmdedup-engine/util/chunk_map_record.h"
#include "zelmdedup-engine/util/segment_info.h"

namespace {

using namespace DedupEngine;
using palisor::testing::CommandOutput;

constexpr uint8_t Stream = 4;
constexpr uint64_t BucketId = 70000;

// Puts the path of the binary in front of the arguments, so callers list the options alone.
CommandOutput tool(std::vector<std::string> args)
{
    args.insert(args.begin(), ZELMDEDUP_ENGINE_TOOLS_BIN);
    return palisor::testing::runCommand(args);
}

std::string base64(const std::string& bytes)
{
    return orvik::toBase64(bytes, orvik::Base64Mode::STANDARD);
}

// The length is passed explicitly because the record is binary: a string built from the bare
// pointer would end at the first zero byte.
std::string record(const ChunkMapRead& map)
{
    const ChunkMapRecord rec(map);
    return std::string(rec.cdata(), ChunkMapRecord::LENGTH);
}

// Two records: 4 chunks from [3][70][5] repeated twice more and inherited, then one chunk of [1][2][3].
const std::string TwoRecords = record(ChunkMapRead(8192, ChunkAddress(3, 70, 5), 4, 2, true)) +
                               record(ChunkMapRead(65536, ChunkAddress(1, 2, 3), 1, 0, false));

TEST(EngineTools, ChunkMapRecordsArePrintedOneLineEach)
{
    const CommandOutput out = tool({"-c", base64(TwoRecords)});
    EXPECT_EQ(out.status, 0) << out.err;
    const auto lines = palisor::testing::splitLines(out.out);
    ASSERT_EQ(lines.size(), 2u) << out.out;
    // In the tail of the line, done counts the bytes consumed up to and including this record, and
    // len is the whole input: with 20 bytes a record, the first line shows 20 of 40 and the second
    // 40 of 40.
    EXPECT_EQ(lines[0], "chunk map's offset [8192], map_num[4], addr[addr[3][70][5]], repeat: [2], isInherit: [1]. "
                        "done[20], len[40] ");
    EXPECT_EQ(lines[1], "chunk map's offset [65536], map_num[1], addr[addr[1][2][3]], repeat: [0], isInherit: [0]. "
                        "done[40], len[40] ");

    // An empty argument is a valid list of no records, in contrast to an option given without its
    // argument, which fails.
    const CommandOutput none = tool({"-c", ""});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");
}

TEST(EngineTools, AZeroMapIsNoRestoreRecord)
{
    // Restore records describe stored chunks only; the engine refuses the repeat count of zero chunks.
    const CommandOutput out = tool({"-c", base64(record(ChunkMapRead(0, 3, false)))});
    EXPECT_EQ(out.status, 255);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(palisor::testing::splitLines(out.err).size(), 1u) << out.err;
}

TEST(EngineTools, APartialChunkMapRecordIsReportedNotRead)
{
    // Seven stray bytes make 47 in all. Both whole records are still printed, the last with
    // done[40], len[47], before the rest of 7 is reported and the run fails.
    const CommandOutput out = tool({"-c", base64(TwoRecords + std::string(7, '\x7f'))});
    EXPECT_EQ(out.status, 255);
    EXPECT_EQ(palisor::testing::splitLines(out.out).size(), 2u) << out.out;
    EXPECT_NE(out.out.find("done[40], len[47] \n"), std::string::npos) << out.out;
    EXPECT_EQ(out.err, "chunk map text ends with [7] bytes that are no whole record of [20] bytes\n");
}

// Gives each test its own temporary pool holding one bucket of 33 uncompressed chunks, so no test
// sees files of another.
class EngineToolsBucket : public ::testing::Test {
protected:
    void SetUp() override
    {
        BucketFileWrite writer(Stream, BucketId, bucket_test::CompressCrc, std::nullopt,
                               std::make_unique<FileBucketWriter>(pool.path(), Stream, BucketId, std::nullopt));
        for (uint32_t i = 0; i < 33; ++i) {
            writer.writeBuf(CompressType::None, bucket_test::chunkOf(bucket_test::plainChunk(i)));
        }
        // The flush has to come before the tool runs, since another process reads the file. A
        // wrong count ends the setup here, before the test body can report misleading differences.
        ASSERT_EQ(writer.flush().first, 33u);
    }

    palisor::testing::TempDir pool;
};

TEST_F(EngineToolsBucket, TheChunkCountOfABucketFileIsPrinted)
{
    // The path may be followed by one colon or by two; both spellings must lead to the same
    // bucket.
    for (const std::string& spec : {pool.path() + ":4:70000", pool.path() + "::4:70000"}) {
        const CommandOutput out = tool({"-b", spec});
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(out.out, "chunk num[33] \n");
    }
    // With the chunk-map option as well, the bucket wins.
    const CommandOutput both = tool({"-c", base64(TwoRecords), "-b", pool.path() + ":4:70000"});
    EXPECT_EQ(both.status, 0);
    EXPECT_EQ(both.out, "chunk num[33] \n");
}

TEST_F(EngineToolsBucket, MalformedBucketArgumentsFail)
{
    // The first two specs are refused for their form and their range. The third is well formed,
    // but names stream 5 while the fixture wrote stream 4, so it fails for want of a bucket.
    struct Case {
        std::string spec;
        std::string err;
    } const cases[] = {
        {pool.path() + ":4", "please provide parameters in the following format: [POOL_PATH]:[STREAM_ID]:[BUCKET_ID]"},
        // 256 would be narrowed to stream 0 and name another bucket.
        {pool.path() + ":256:70000", "stream id [256] is not in [0, 255]"},
        {pool.path() + ":5:70000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        const CommandOutput out = tool({"-b", c.spec});
        EXPECT_EQ(out.status, 255);
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(palisor::testing::splitLines(out.err).size(), 1u) << out.err;
        EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
    }
}

TEST(EngineTools, SegmentListsShowTheirAddressOrNone)
{
    // The second segment stands for zero chunks and is built without an address, which is why its
    // line shows none. The lines follow the order of the list.
    const std::list<SegmentInfo> segments{SegmentInfo(ChunkType::New, 0, ChunkAddress(2, 9, 1), 3),
                                          SegmentInfo(ChunkType::Zero, 12288, 2)};
    const CommandOutput out = tool({"-g", base64(SegmentInfo::serializeList(segments))});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "Segment: type[1], address[addr[2][9][1]], offset[0], chunk number[3] \n"
                       "Segment: type[3], address[none], offset[12288], chunk number[2] \n");
}

TEST(EngineTools, TheTransferFlagOverridesEveryOtherAction)
{
    // The first element spells out its type because the loop deduces the list's type from it; bare
    // inner braces have no type of their own.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-t"}, {"-c", base64(TwoRecords), "-g", "AAAA", "-t"}, {"-r", "/abs", "-t"}}) {
        const CommandOutput out = tool(args);
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(out.out, "Output: \n");
    }
}

TEST(EngineTools, ARelativeRootEndsTheRunBeforeAnyAction)
{
    // The root is checked first: even the transfer flag, which otherwise overrides the other
    // actions, produces no output here.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-r", "rel/root", "-t"}, {"--root_path=rel", "-c", base64(TwoRecords)}}) {
        const CommandOutput out = tool(args);
        EXPECT_EQ(out.status, 255);
        EXPECT_EQ(out.out, "");
        EXPECT_NE(out.err.find("[Worker] path should be absolute path: [rel"), std::string::npos) << out.err;
    }
}

// Without an action the help is printed as a failure; asked for, as an answer.
TEST(EngineTools, TheHelpIsPrintedWithoutAnActionOrWhenAskedFor)
{
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {{{}, 255}, {{"--help"}, 0}, {{"-h"}, 0}};
    for (const auto& c : cases) {
        // The guard matters for the first case, as front() on an empty vector is undefined.
        SCOPED_TRACE(c.args.empty() ? "no option" : c.args.front());
        const CommandOutput out = tool(c.args);
        EXPECT_EQ(out.status, c.status) << out.err;
        EXPECT_NE(out.out.find("zelmdedup-engine-tools"), std::string::npos) << out.out;
        EXPECT_NE(out.out.find("Kasmere Suite command line tools"), std::string::npos) << out.out;
        for (const char* option : {"--root_path", "--dump_chunk_map", "--dump_bucket_file", "--dump_segment_infos",
                                   "--transfer_chunk_map_base64"}) {
            EXPECT_NE(out.out.find(option), std::string::npos) << option;
        }
    }
}

TEST(EngineTools, BadInputFailsWithOneLine)
{
    // A command line that cannot be parsed is told once, on standard error.
    const CommandOutput undefined = tool({"--dump_fingerprint", "x"});
    EXPECT_EQ(undefined.status, 255);
    EXPECT_EQ(undefined.out, "");
    EXPECT_EQ(palisor::testing::splitLines(undefined.err).size(), 1u) << undefined.err;
    EXPECT_NE(undefined.err.find("dump_fingerprint"), std::string::npos) << undefined.err;

    const CommandOutput missing = tool({"-c"});
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(palisor::testing::splitLines(missing.err).size(), 1u) << missing.err;

    // The base64 text itself is valid, so it is the five decoded bytes that must be refused as a
    // segment list.
    const CommandOutput badList = tool({"-g", base64("short")});
    EXPECT_EQ(badList.status, 255);
    EXPECT_EQ(badList.out, "");
    EXPECT_EQ(palisor::testing::splitLines(badList.err).size(), 1u) << badList.err;
}

} // namespace
