// Read results: their ranges from JSON, the JSON text a READ answer carries, and a range's text.
#include "zelmdedup-agent/backup_reader/meta_result.h"

#include <gtest/gtest.h>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "palisor/testing/expect_error.h"

namespace {

using DedupAgent::BackupReader::MetaResult;
using DedupEngine::CBT;
using palisor::testing::expectError;
namespace ex = orvik::exception;

// Builds one range in the shape the parser reads. The source is given as a plain number, which the
// parser turns into the enum: 1 is LastVersion and 2 is BackupComposition.
Json::Value range(uint64_t offset, uint64_t len, bool isZero, unsigned src)
{
    Json::Value json(Json::objectValue);
    json["offset"] = Json::UInt64{offset};
    json["len"] = Json::UInt64{len};
    json["is_zero"] = isZero;
    json["src"] = src;
    return json;
}

TEST(CBTText, NamesTheRangeAndItsSource)
{
    // The text gives the end of the range rather than its length: 4096 + 8192 = 12288.
    EXPECT_EQ((CBT{4096, 8192, false, CBT::Source::LastVersion}).str(),
              "offset[4096], end offset[12288], is_zero[0], source from[LastVersion]");
    EXPECT_EQ((CBT{0, 4096, true, CBT::Source::BackupTemp}).str(),
              "offset[0], end offset[4096], is_zero[1], source from[BackupTemp]");
    // A number outside the named sources leaves the name empty and does not throw, so the text can
    // still be used in error messages.
    EXPECT_EQ((CBT{0, 1, false, static_cast<CBT::Source>(7)}).str(),
              "offset[0], end offset[1], is_zero[0], source from[]");
}

TEST(MetaResultRanges, ReadFromAnArray)
{
    EXPECT_TRUE(MetaResult::toCBTList(Json::Value(Json::arrayValue)).empty());
    Json::Value ranges(Json::arrayValue);
    // The length is 2^33, more than 32 bits can hold. It is accepted because the range is marked
    // as zeros.
    ranges.append(range(0, 8589934592, true, 2));
    ranges.append(range(8589934592, 4096, false, 1));
    const auto cbts = MetaResult::toCBTList(ranges);
    ASSERT_EQ(cbts.size(), 2u);
    EXPECT_EQ(cbts.front().len, 8589934592u) << "zero ranges may be of any length";
    EXPECT_EQ(cbts.front().src, CBT::Source::BackupComposition);
    EXPECT_EQ(cbts.back().offset, 8589934592u);
    EXPECT_FALSE(cbts.back().isZero);

    // A lone range object is refused rather than read as a list of one, and the message repeats
    // the input.
    expectError<ex::Exception>([] { MetaResult::toCBTList(range(0, 1, false, 0)); },
                               "input should be array[{\"is_zero\":false,\"len\":1,\"offset\":0,\"src\":0}]");
    Json::Value tooLong(Json::arrayValue);
    // The same length as the zero range above, but now for data, which must stay below UINT32_MAX.
    tooLong.append(range(0, 8589934592, false, 1));
    expectError<ex::Exception>(
        [&] { MetaResult::toCBTList(tooLong); },
        "data size should be smaller than UINT32_MAX: cbt[offset[0], end offset[8589934592], is_zero[0], "
        "source from[LastVersion]]");
    Json::Value broken(Json::arrayValue);
    broken.append(range(0, 1, false, 0));
    broken[0].removeMember("is_zero");
    EXPECT_THROW(MetaResult::toCBTList(broken), ex::InvalidArgument);
    // The member is back but is text, and it is not converted to a boolean.
    broken[0]["is_zero"] = "no";
    EXPECT_THROW(MetaResult::toCBTList(broken), ex::InvalidArgument);
}

TEST(MetaResultJson, TheAnswerTextCarriesEveryRange)
{
    Json::Value in(Json::objectValue);
    in["offset"] = 4096;
    in["end_offset"] = 16384;
    in["data_size"] = 4096;
    in["cbts"] = Json::Value(Json::arrayValue);
    // An empty list is valid and is still written out. The members come out in alphabetical order,
    // whatever order they were set in.
    EXPECT_EQ(orvik::fmt::to_string(MetaResult::fromJson(in).toJson()),
              R"({"cbts":[],"data_size":4096,"end_offset":16384,"offset":4096})");
    in["cbts"].append(range(4096, 4096, false, 1));
    // The two ranges meet at 8192 and end at 16384, the end offset. The data size stays 4096
    // because this range is zeros.
    in["cbts"].append(range(8192, 8192, true, 0));
    const MetaResult result = MetaResult::fromJson(in);
    EXPECT_EQ(result.dataSize, 4096u);
    EXPECT_EQ(
        orvik::fmt::to_string(result.toJson()),
        R"({"cbts":[{"is_zero":false,"len":4096,"offset":4096,"src":1},)"
        R"({"is_zero":true,"len":8192,"offset":8192,"src":0}],"data_size":4096,"end_offset":16384,"offset":4096})");

    in.removeMember("cbts");
    expectError<ex::InvalidArgument>([&] { MetaResult::fromJson(in); }, "no member [cbts]");
    // Present but an object, so this checks the type where the step before checked for a missing
    // member.
    in["cbts"] = Json::Value(Json::objectValue);
    EXPECT_THROW(MetaResult::fromJson(in), ex::InvalidArgument);
    // The list is made valid again so that the data size is the one thing wrong.
    in["cbts"] = Json::Value(Json::arrayValue);
    in["data_size"] = Json::UInt64{1} << 33;
    EXPECT_THROW(MetaResult::fromJson(in), ex::InvalidArgument) << "the data size is 32 bits";
}

} // namespace
