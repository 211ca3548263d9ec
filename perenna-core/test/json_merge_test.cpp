#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "util/json_merge.h"

namespace {

using orvik::exception::InvalidArgument;
using orvik::fmt::to_json;
using testing::EndsWith;
using testing::ThrowsMessage;

TEST(JsonMerge, OverwriteWinsAndObjectsMergeDeeply)
{
    const struct {
        const char* src;
        const char* overwrite;
        const char* merged;
    } cases[] = {
        {R"({"a":1,"b":2})", R"({"b":3,"c":4})", R"({"a":1,"b":3,"c":4})"},
        {"[1,2]", "[3]", "[3]"},
        {R"({"o":{"x":1,"y":{"z":[1]}},"k":"s"})", R"({"o":{"y":{"z":[2,3],"w":null}}})",
         R"({"k":"s","o":{"x":1,"y":{"w":null,"z":[2,3]}}})"},
        {"null", R"({"a":1})", R"({"a":1})"},
        {"null", "null", "null"},
        {R"({"a":null})", R"({"a":[1]})", R"({"a":[1]})"},
        {"1", "2.5", "2.5"},
        {"true", "false", "false"},
        {R"({"a":1})", "{}", R"({"a":1})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvik::mergeJson(to_json(c.src), to_json(c.overwrite)), to_json(c.merged))
            << c.src << " + " << c.overwrite;
    }
}

TEST(JsonMerge, TypeMismatchNamesThePathAndBothClasses)
{
    const struct {
        const char* src;
        const char* overwrite;
        const char* tail;
    } cases[] = {
        {R"({"a":{"x":1}})", R"({"a":"s"})", "merge json failed [a] type mismatch. src:Object overwrite:String"},
        {R"({"a":{"x":1}})", R"({"a":{"x":true}})",
         "merge json failed [a.x] type mismatch. src:Number overwrite:Boolean"},
        {"1", "null", "merge json failed [] type mismatch. src:Number overwrite:Null"},
        {R"({"a":[1]})", R"({"a":{}})", "merge json failed [a] type mismatch. src:Array overwrite:Object"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT([&] { orvik::mergeJson(to_json(c.src), to_json(c.overwrite)); },
                    ThrowsMessage<InvalidArgument>(EndsWith(c.tail)))
            << c.src << " + " << c.overwrite;
    }
}

TEST(JsonMerge, CallerValuesStayUntouched)
{
    const Json::Value src = to_json(R"({"a":{"x":1},"b":{"y":2}})");
    const Json::Value overwrite = to_json(R"({"a":{"x":5},"b":"s"})");
    const Json::Value srcCopy = src;
    const Json::Value overwriteCopy = overwrite;
    EXPECT_THROW(orvik::mergeJson(src, overwrite), InvalidArgument);
    EXPECT_EQ(src, srcCopy);
    EXPECT_EQ(overwrite, overwriteCopy);

    Json::Value self = to_json(R"({"a":{"x":1}})");
    EXPECT_EQ(orvik::mergeJson(self, self), self);
}

} // namespace
