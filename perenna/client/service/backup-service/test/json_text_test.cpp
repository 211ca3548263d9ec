// The compact JSON text of stored records and its reading back, on jsoncpp's own builders.
#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "records/json_text.h"

namespace {

using JsonTextLog = palisor::testing::CapturedLogTest<Logger>;

// The other layouts keep the bytes their readers compare: the snapshot table's database columns and the logs.
TEST(JsonText, WritesTheTabbedAndStyledLayouts)
{
    const Json::Value value = parseJson(R"({"b":[1,2],"a":{"z":null,"y":"t"}})");
    EXPECT_EQ(jsonToString(value, JsonLayout::Tabbed),
              "{\n\t\"a\" : \n\t{\n\t\t\"y\" : \"t\",\n\t\t\"z\" : null\n\t},\n\t\"b\" : \n\t[\n\t\t1,\n\t\t2\n\t]\n}");
    EXPECT_EQ(jsonToString(value, JsonLayout::Styled),
              "{\n   \"a\" : {\n      \"y\" : \"t\",\n      \"z\" : null\n   },\n   \"b\" : [ 1, 2 ]\n}\n");
    EXPECT_EQ(jsonToString(value, JsonLayout::Compact), jsonToString(value));
}

TEST(JsonText, WritesTheCompactOneLineFormWithSortedMembers)
{
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {"{ \"b\" : [1, 2],\n \"a\" : {\"z\": null, \"y\": \"t\"} }", R"({"a":{"y":"t","z":null},"b":[1,2]})"},
        {R"({"s":"a \"q\" and \\ and 100%"})", R"({"s":"a \"q\" and \\ and 100%"})"},
        {"[-3, 2.5, 18446744073709551615, true]", "[-3,2.5,18446744073709551615,true]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string written = jsonToString(parseJson(c.text));
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(written.find('\n'), std::string::npos);
    }
    EXPECT_EQ(jsonToString(Json::Value()), "null");
}

TEST(JsonText, ACommentAfterAValueIsDroppedWhenRead)
{
    for (const char* text : {"{\"a\": 1} // trailing", "{\"a\": 1 /* inside */}", "/* first */ [1]"}) {
        SCOPED_TRACE(text);
        const Json::Value value = parseJson(text);
        ASSERT_FALSE(value.isNull());
        EXPECT_FALSE(value.hasComment(Json::commentAfter));
        EXPECT_FALSE(value.hasComment(Json::commentBefore));
        EXPECT_EQ(jsonToString(value).find('/'), std::string::npos);
    }
    EXPECT_EQ(parseJson("{\"a\": 1} // trailing")["a"].asInt(), 1);
}

TEST_F(JsonTextLog, TextThatIsNoJsonIsNullWithOneErrorLine)
{
    for (const char* text : {"", "{\"a\": ", "[1,,2]", "nul"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parseJson(text).isNull());
    }
    size_t lines = 0;
    for (const std::string& line : capturedLog.lines()) {
        lines += line.find("[ERROR]") != std::string::npos &&
                 line.find("Failed to parse json string: [") != std::string::npos;
    }
    EXPECT_EQ(lines, 4u);
    EXPECT_TRUE(parseJsonOrNull("[1, ").isNull());
}

TEST(JsonText, WrittenTextReadsBackEqual)
{
    Json::Value value;
    value["id"] = Json::UInt64(18446744073709551615ULL);
    value["name"] = "volume \"root\" \xC3\xA9";
    value["list"].append(-1);
    value["list"].append(0.125);
    value["list"].append(Json::Value(Json::objectValue));
    value["flag"] = false;
    value["none"] = Json::Value();
    EXPECT_EQ(parseJson(jsonToString(value)), value);
}

} // namespace
