/*
 * Checks the general helpers (splitting, volume names, paths, formatting, time offset) and the
 * JsonUtils functions by exact results. Tests that need scratch files or the captured log use
 * ToolUtilsWithLog; the others are plain tests. The JSON file tests cover two ways of reading:
 * ReadJSONFromFile takes one value per line, while ReadOneJSONFromFile joins the lines into one
 * text and returns a single value. WriteJSONToFile produces the line form, so its output can be
 * read back by the first.
 */
#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/utils.h>

#include "support/captured_log_test.h"

#include <palisor/testing/environment.h>
#include <palisor/testing/file_io.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using agentbackuputils::Logger;
using palisor::testing::readFile;
using palisor::testing::writeFile;
namespace JsonUtils = agentbackuputils::JsonUtils;

namespace {

// Adds nothing to the base class; the derived name gives these tests a suite name of their own.
class ToolUtilsWithLog : public abu_test::CapturedLogTest {};

} // namespace

TEST(ToolUtils, SplitKeepsEmptyPieces)
{
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        std::string delimiter;
        V expected;
    };
    // A delimiter at the start or end yields an empty piece there, so n delimiters give n + 1
    // pieces: a,,b, has three commas and four pieces. The last two-character case shows that a
    // text equal to the delimiter gives two empty pieces.
    const Case cases[] = {
        {"a,,b,", ",", V{"a", "", "b", ""}}, {"", ",", V{""}},        {"abc", ",", V{"abc"}},
        {"a::b::c", "::", V{"a", "b", "c"}}, {"::", "::", V{"", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agentbackuputils::split(c.text, c.delimiter), c.expected) << c.text;
    }
}

TEST(ToolUtils, VolumeNamesAndPaths)
{
    // The result is what remains after dropping 11 characters in front and 2 at the end, the
    // lengths of the volume prefix and of the closing brace with its backslash. The 13-character
    // text below therefore leaves nothing, and the 14-character one leaves its character at index
    // 11, b.
    EXPECT_EQ(agentbackuputils::RetrieveVolumeUuid("\\\\?\\Volume{1234-abcd}\\"), "1234-abcd");
    EXPECT_EQ(agentbackuputils::RetrieveVolumeUuid("0123456789abc"), "");
    EXPECT_EQ(agentbackuputils::RetrieveVolumeUuid("0123456789abcd"), "b");
    EXPECT_EQ(agentbackuputils::RetrieveVolumeUuid(""), "");

    // The text is cut at the last backslash; when nothing stands before it, or there is no
    // backslash, the root is returned.
    EXPECT_EQ(agentbackuputils::parentPath("\\only"), "\\");
    EXPECT_EQ(agentbackuputils::parentPath("none"), "\\");
    EXPECT_EQ(agentbackuputils::parentPath("dir\\file"), "dir");
    EXPECT_EQ(agentbackuputils::parentPath("a\\b\\c"), "a\\b");

    EXPECT_EQ(agentbackuputils::normalizeMountPath("/mnt/x/"), "/mnt/x/");
    EXPECT_EQ(agentbackuputils::getSystemPathsSlash(), '/');
}

TEST(ToolUtils, ArgReplaceFormatsAndCutsAtItsBuffer)
{
    EXPECT_EQ(agentbackuputils::argReplace("%s-%d", "a", 5), "a-5");
    // 5000 characters come back as 4095, which fits a 4096-byte buffer whose last byte is the
    // terminator.
    const std::string big(5000, 'z');
    EXPECT_EQ(agentbackuputils::argReplace("%s", big.c_str()), std::string(4095, 'z'));
}

TEST_F(ToolUtilsWithLog, LocalTimeOffsetFollowsTheTimeZone)
{
    Logger::SetCompLevel("DEFAULT", "default_component", Logger::L_DEBUG);
    struct Case {
        const char* zone;
        int offset;
    };
    // POSIX zone strings count hours west of UTC as positive, the reverse of the returned offset:
    // IST-05:30 is 5.5 hours east, 5.5 * 3600 = 19800 seconds, and BRT+03:00 is 3 hours west,
    // -10800.
    for (const Case& c : {Case{"IST-05:30", 19800}, Case{"BRT+03:00", -10800}, Case{"UTC0", 0}}) {
        palisor::testing::ScopedTimeZone zone(c.zone);
        EXPECT_EQ(agentbackuputils::getLocalTimeOffset(), c.offset) << c.zone;
    }
    EXPECT_NE(log().find("current time offset: -10800\n"), std::string::npos) << log();
}

TEST(ToolJson, ToStringIsCompactAndSorted)
{
    Json::Value value;
    // Keys are inserted as b, a, c on purpose, so the sorted output cannot come from insertion
    // order.
    value["b"] = 1;
    value["a"]["x"] = Json::Value(Json::arrayValue);
    value["a"]["x"].append("s");
    value["c"] = true;
    EXPECT_EQ(JsonUtils::ToString(value), R"({"a":{"x":["s"]},"b":1,"c":true})");
}

TEST(ToolJson, FromStringReportsMalformedText)
{
    Json::Value out;
    std::string error;
    EXPECT_TRUE(JsonUtils::FromString(std::string(R"({"k": [1, 2]})"), &out, &error));
    EXPECT_EQ(out["k"][1].asInt(), 2);

    EXPECT_FALSE(JsonUtils::FromString("{\"k\": ", &out, &error));
    EXPECT_FALSE(error.empty());
    // The error argument is optional: a null pointer must be accepted even when parsing fails.
    EXPECT_FALSE(JsonUtils::FromString("{bad}", &out, nullptr));

    const char data[] = "[1][2]";
    // A length of 3 covers just the first array, so the text after it must not affect the result.
    EXPECT_EQ(JsonUtils::FromString(data, 3)[0].asInt(), 1);
    EXPECT_TRUE(JsonUtils::FromString("").isNull());
    EXPECT_EQ(JsonUtils::FromString(std::string("\"s\"")).asString(), "s");
}

TEST_F(ToolUtilsWithLog, ReadJsonLinesSkipsBadLines)
{
    const std::string path = dir / "lines.json";
    writeFile(path, "{\"a\":1}\nnot json\n[2]\n");
    const auto values = JsonUtils::ReadJSONFromFile(path);
    // Three lines give two values: the bad middle line is logged and leaves no placeholder, so [2]
    // moves up to index 1.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0]["a"].asInt(), 1);
    EXPECT_EQ(values[1][0].asInt(), 2);
    const std::string text = log();
    EXPECT_NE(text.find("[ERROR][json-utils.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find("} Failed to parse JSON: "), std::string::npos) << text;

    EXPECT_TRUE(JsonUtils::ReadJSONFromFile(dir / "missing").empty());
    EXPECT_NE(log().find("Failed to open file for reading: " + dir / "missing"), std::string::npos);
}

TEST_F(ToolUtilsWithLog, ReadOneJsonJoinsLines)
{
    const std::string path = dir / "one.json";
    writeFile(path, "{\n  \"a\": [1,\n 2],\n  \"b\": \"x\"\n}\n");
    const Json::Value value = JsonUtils::ReadOneJSONFromFile(path);
    EXPECT_EQ(value["a"][1].asInt(), 2);
    EXPECT_EQ(value["b"].asString(), "x");

    EXPECT_TRUE(JsonUtils::ReadOneJSONFromFile(dir / "missing").isNull());
    EXPECT_NE(log().find("Failed to open file for reading: "), std::string::npos);

    // Here the file opens but its joined text is incomplete, so the null result comes with a parse
    // error in the log instead of an open error.
    writeFile(path, "{\"a\":\n");
    EXPECT_TRUE(JsonUtils::ReadOneJSONFromFile(path).isNull());
    EXPECT_NE(log().find("Failed to parse JSON: "), std::string::npos);
}

TEST_F(ToolUtilsWithLog, WriteJsonAppendsOneLinePerValue)
{
    const std::string path = dir / "out.json";
    Json::Value first;
    first["n"] = 1;
    // The two calls show that the file is opened for appending: the second value lands on a new
    // line and the first survives.
    JsonUtils::WriteJSONToFile(path, {first});
    JsonUtils::WriteJSONToFile(path, {Json::Value("two")});
    EXPECT_EQ(readFile(path), "{\"n\":1}\n\"two\"\n");
    const auto back = JsonUtils::ReadJSONFromFile(path);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], first);
    // Joined into one text, only the first value is read.
    EXPECT_EQ(JsonUtils::ReadOneJSONFromFile(path), first);

    struct stat st = {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps the permission bits alone.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Missing parent directories are not created; the failure is logged and no exception reaches
    // the caller.
    JsonUtils::WriteJSONToFile(dir / "no/dir/out.json", {first});
    EXPECT_NE(log().find("Failed to open file for writing: "), std::string::npos);
}

TEST_F(ToolUtilsWithLog, ErrMsgLogsAnErrorLine)
{
    JsonUtils::ErrMsg("broken %s %d", "thing", 3);
    const std::string text = log();
    EXPECT_NE(text.find("[ERROR][json-utils.cpp:"), std::string::npos) << text;
    // Matching the end of the log proves that the message is followed by exactly one newline.
    EXPECT_TRUE(text.ends_with("} broken thing 3\n")) << text;
}
