#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <string>

#include "records/json_text.h"
#include "utils/json_read.h"

namespace {

struct Row {
    const char* json;
    // Expected results, or nullptr / a failing mark for the conversions that raise.
    const char* text;
    int boolean; // -1: raises
    bool int32Raises;
    int32_t int32;
    bool uint64Raises;
    uint64_t uint64;
};

const Row kRows[] = {
    {"null", "", 0, false, 0, false, 0},
    {"7", "7", 1, false, 7, false, 7},
    {"0", "0", 0, false, 0, false, 0},
    {"-3", "-3", 1, false, -3, true, 0},
    {"2.5", "2.5", 1, false, 2, false, 2},
    {"true", "true", 1, false, 1, false, 1},
    {"false", "false", 0, false, 0, false, 0},
    {"4294967296", "4294967296", 1, true, 0, false, 4294967296ULL},
    {R"("12")", "12", -1, true, 0, true, 0},
    {"[1]", nullptr, -1, true, 0, true, 0},
    {R"({"a":1})", nullptr, -1, true, 0, true, 0},
};

TEST(JsonRead, ConversionTable)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.json);
        const Json::Value value = parseJson(row.json);
        std::string text;
        if (row.text == nullptr) {
            EXPECT_THROW(JsonRead::get(value, text), Json::LogicError);
        } else {
            JsonRead::get(value, text);
            EXPECT_EQ(text, row.text);
        }
        bool flag = false;
        if (row.boolean < 0) {
            EXPECT_THROW(JsonRead::get(value, flag), Json::LogicError);
        } else {
            JsonRead::get(value, flag);
            EXPECT_EQ(flag, row.boolean == 1);
        }
        int32_t number = 0;
        if (row.int32Raises) {
            EXPECT_THROW(JsonRead::get(value, number), Json::LogicError);
        } else {
            JsonRead::get(value, number);
            EXPECT_EQ(number, row.int32);
        }
        uint64_t count = 0;
        if (row.uint64Raises) {
            EXPECT_THROW(JsonRead::get(value, count), Json::LogicError);
        } else {
            JsonRead::get(value, count);
            EXPECT_EQ(count, row.uint64);
        }
    }
}

TEST(JsonRead, PrefixConversions)
{
    const struct {
        const char* json;
        int64_t decimal;
        uint64_t automatic;
    } rows[] = {
        {"null", 0, 0},     {R"("  42abc")", 42, 42}, {R"("-7")", -7, static_cast<uint64_t>(-7)},
        {R"("x12")", 0, 0}, {R"("0x10")", 0, 16},     {R"("010")", 10, 8},
        {"25", 25, 25},     {"true", 0, 0},           {R"("99999999999999999999999")", INT64_MAX, UINT64_MAX},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        const Json::Value value = parseJson(row.json);
        EXPECT_EQ(JsonRead::decimalPrefix(value), row.decimal);
        EXPECT_EQ(JsonRead::autoBasePrefix(value), row.automatic);
    }
    EXPECT_THROW(JsonRead::decimalPrefix(parseJson("[]")), Json::LogicError);
    EXPECT_THROW(JsonRead::autoBasePrefix(parseJson("{}")), Json::LogicError);
}

} // namespace
