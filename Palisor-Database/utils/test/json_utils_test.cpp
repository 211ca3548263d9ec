/*
 * Checks the JSON helpers in two groups: reading and writing files, and converting to and from
 * protocol buffer messages. Files come in two shapes, one value per line or a single value that
 * may span lines, and each shape has its own reader.
 */
#include <kst-utils/json-utils.h>

#include <palisor/testing/temp_dir.h>

#include <oracle.pb.h>

#include <gtest/gtest.h>

#include <fstream>

TEST(KstJsonUtils, FilesOfLinesAccumulateAndPrettyFilesReadAsOneValue)
{
    palisor::testing::TempDir dir;
    const std::string lines = dir / "lines.json";
    Json::Value first;
    first["a"] = 1;
    Json::Value second;
    second["b"] = "two";
    KSTUtils::JsonUtils::WriteJSONToFile(lines, {first});
    // The second write appends, so both values come back in the order written.
    KSTUtils::JsonUtils::WriteJSONToFile(lines, {second});
    EXPECT_EQ(KSTUtils::JsonUtils::ReadJSONFromFile(lines), (std::vector<Json::Value>{first, second}));

    const std::string pretty = dir / "pretty.json";
    // No line of this text is a complete value, so a reader that works line by line could not
    // parse it.
    std::ofstream(pretty) << "{\n  \"a\" : 1,\n  \"b\" : [ 1, 2 ]\n}\n";
    const std::string compact = dir / "compact.json";
    std::ofstream(compact) << "{\"a\":1,\"b\":[1,2]}";
    EXPECT_EQ(KSTUtils::JsonUtils::ReadOneJSONFromFile(pretty), KSTUtils::JsonUtils::ReadOneJSONFromFile(compact));
    // A missing file gives a null value instead of an exception.
    EXPECT_TRUE(KSTUtils::JsonUtils::ReadOneJSONFromFile(dir / "missing").isNull());
    EXPECT_EQ(KSTUtils::JsonUtils::ToString(KSTUtils::JsonUtils::FromString("{ \"x\" : [1] }")), "{\"x\":[1]}");
}

TEST(KstJsonUtils, ProtocolMessagesUseSchemaNamesEnumNamesAndStringInt64)
{
    oracle::BackupInfo info;
    info.set_dbid(1234567890123ULL);
    const Json::Value json = KSTUtils::JsonUtils::protobufToJson(info);
    // Protobuf's JSON mapping writes 64-bit integers as strings, because readers that use doubles
    // lose digits above 2^53.
    EXPECT_EQ(json["DBID"], "1234567890123");
    EXPECT_EQ(json["min_sequence"], "0") << "fields at zero are written all the same";

    oracle::PDB pdb;
    pdb.set_open_mode(oracle::PDBOpenMode::READ_ONLY);
    EXPECT_EQ(KSTUtils::JsonUtils::protobufToJson(pdb)["open_mode"], "READ_ONLY");

    Json::Value input;
    input["DBID"] = "42";
    input["not_in_schema"] = true;
    // The string is parsed back into a number, and the unknown field is ignored.
    EXPECT_EQ(KSTUtils::JsonUtils::jsonToProtobuf<oracle::BackupInfo>(input).dbid(), 42u);
}
