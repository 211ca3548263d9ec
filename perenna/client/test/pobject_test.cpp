// The variant value's accessors and text forms, and the masking of JSON members.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "perenna-client/base/pobject.h"

namespace {

PObject sampleObject()
{
    PObject value;
    value["b"] = "bee";
    value["a"] = uint64_t{1};
    return value;
}

TEST(PObjectTest, TextForms)
{
    PObject nested;
    nested["a"] = uint64_t{1};
    nested["b"].array() = {PObject(uint64_t{1}), PObject(uint64_t{2})};

    PObject range;
    range = PObject::FileRange{7, 4096, "/data/a b"};
    PObject hashed;
    hashed = PObject::HashedFileRange{"/f", 1, 2, "md5", "s", "r"};
    PObject::Binary block;
    ASSERT_EQ(block.assign("xyz", 3), 0);
    PObject innerEmpty;
    innerEmpty["a"].object();

    struct Case {
        const char* name;
        PObject value;
        std::string compact;
    };
    const Case cases[] = {
        {"null", PObject(), "null"},
        {"empty object",
         [] {
             PObject v;
             v.object();
             return v;
         }(),
         "{}"},
        {"empty array",
         [] {
             PObject v;
             v.array();
             return v;
         }(),
         "[]"},
        {"big integer", PObject(uint64_t{(1ull << 32) + 5}), "4294967301"},
        {"nested", nested, R"({"a": 1, "b": [1, 2]})"},
        {"file range", range, R"({"offset": 7, "length": 4096, "path": "/data/a b"})"},
        {"hashed file range", hashed,
         R"({"offset": 1, "length": 2, "path": "/f", "send_hash": "s", "recv_hash": "r", "hash_algo": "md5"})"},
        {"binary", PObject(block), R"({"data_length": 3, })"},
        {"inner empty", innerEmpty, R"({"a": {}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.toString(), c.compact) << c.name;
        EXPECT_EQ(c.value.toEscapedString(), c.compact) << c.name;
    }

    EXPECT_EQ(nested.toStyledString(), "\n{\n    \"a\": 1,\n    \"b\": [\n        1,\n        2\n    ]\n}");
    EXPECT_EQ(innerEmpty.toStyledString(), "\n{\n    \"a\": {}\n}");
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(nested.toStyledString(), parsed));
    EXPECT_EQ(parsed["b"][1].asInt(), 2);
}

TEST(PObjectTest, EscapedForm)
{
    const std::string raw = "tab\tone\x01 quote\" back\\ nl\n \x7f\xc3\xa9";
    PObject value;
    value["k\t"] = raw;
    EXPECT_EQ(value.toString(), "{\"k\t\": \"" + raw + "\"}");
    // Keys are never escaped.
    EXPECT_EQ(value.toEscapedString(), "{\"k\t\": \"tab\\tone\\u0001 quote\\\" back\\\\ nl\\n \x7f\xc3\xa9\"}");
    EXPECT_EQ(PObject::escapeString("\b\f\r\x1f"), "\\b\\f\\r\\u001F");
}

TEST(PObjectTest, Accessors)
{
    const PObject big(uint64_t{(1ull << 32) + 5});
    EXPECT_EQ(big.asString(), "5");
    EXPECT_EQ(big.asUInt64(), (1ull << 32) + 5);

    PObject minusOne;
    minusOne = -1;
    EXPECT_EQ(minusOne.asUInt64(), UINT64_MAX);
    PObject flag;
    flag = true;
    EXPECT_EQ(flag.asUInt64(), 1u);

    EXPECT_TRUE(PObject("0").asBool());
    EXPECT_FALSE(PObject(uint64_t{0}).asBool());
    EXPECT_FALSE(PObject("").asBool());
    EXPECT_TRUE(PObject().empty());
    EXPECT_FALSE(PObject(uint64_t{0}).empty());

    PObject text("text");
    EXPECT_TRUE(text.get("x").isNull());
    EXPECT_EQ(text.asObject().size(), 0u);
    EXPECT_EQ(text.asFileRange().path, "");
    EXPECT_EQ(text.asUInt64(), 0u);
    text["x"];
    EXPECT_TRUE(text.isObject());
    EXPECT_TRUE(text.isMember("x"));
    EXPECT_TRUE(text.get("x").isNull());

    PObject object = sampleObject();
    EXPECT_EQ(object.getMemberNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(object.get(size_t{1}).asString(), "bee");
    EXPECT_TRUE(object.get(size_t{2}).isNull());
    EXPECT_EQ(object[size_t{1}].asString(), "bee");
    try {
        object[size_t{2}];
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "out_of_range: PObject::operator[]");
    }
    EXPECT_EQ(object.toString(), R"({"a": 1, "b": "bee"})");

    // A value may take a part of itself.
    object = object.get("b");
    EXPECT_EQ(object.toString(), "\"bee\"");

    PObject copy = sampleObject();
    PObject deep = copy;
    copy["a"] = "changed";
    EXPECT_EQ(deep.get("a").asUInt64(), 1u);
}

TEST(PObjectTest, BinaryBlock)
{
    PObject::Binary block;
    ASSERT_EQ(block.assign("abcdefgh", 8), 0);
    EXPECT_EQ(block.size(), 8u);
    EXPECT_EQ(std::memcmp(block.data(), "abcdefgh", 8), 0);
    ASSERT_EQ(block.assign("xy", 2), 0); // below half: shrunk to fit
    EXPECT_EQ(block.capacity(), 2u);
    ASSERT_EQ(block.reserve(2), 0);
    EXPECT_EQ(block.capacity(), 2u);
    ASSERT_EQ(block.assign(nullptr, 0), 0);
    EXPECT_EQ(block.size(), 0u);
    EXPECT_EQ(block.capacity(), 0u);
    EXPECT_EQ(block.data(), nullptr);

    ASSERT_EQ(block.assign("abcd", 4), 0);
    block.clear();
    EXPECT_EQ(block.size(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), 4), std::string(4, '\0'));

    PObject value;
    value.binary().assign("12345", 5);
    PObject copy = value;
    EXPECT_EQ(copy.asBinary().size(), 5u);
    EXPECT_NE(copy.asBinary().data(), value.asBinary().data());
    EXPECT_EQ(std::memcmp(copy.asBinary().data(), "12345", 5), 0);

    // An aligned block read in place is taken over as it is, and grows and copies like any other.
    void* aligned = nullptr;
    ASSERT_EQ(::posix_memalign(&aligned, 4096, 8192), 0);
    std::memset(aligned, 'a', 8192);
    value.binary().adopt(aligned, 8192);
    EXPECT_EQ(value.asBinary().data(), aligned);
    EXPECT_EQ(value.asBinary().size(), 8192u);
    EXPECT_EQ(value.asBinary().capacity(), 8192u);
    ASSERT_EQ(value.binary().resize(8195), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.asBinary().data()) + 8190, 5),
              std::string("aa\0\0\0", 5));
    const PObject adoptedCopy = value;
    EXPECT_EQ(adoptedCopy.asBinary().size(), 8195u);
}

TEST(MaskJsonMemberTest, MasksEveryDepthWithTheTextLength)
{
    Json::Value value;
    ASSERT_TRUE(Json::Reader().parse(R"([
        {"password": "abc", "user": "u"},
        {"nested": {"password": 12345, "list": [{"password": true}]}},
        {"password": {"inner": "x"}},
        "password"
    ])",
                                     value));
    maskJsonMember("password", value);
    EXPECT_EQ(value[0]["password"], "***");
    EXPECT_EQ(value[0]["user"], "u");
    EXPECT_EQ(value[1]["nested"]["password"], "*****");
    EXPECT_EQ(value[1]["nested"]["list"][0]["password"], "****");
    EXPECT_EQ(value[2]["password"], std::string(std::string(R"({"inner":"x"})").size(), '*'));
    EXPECT_EQ(value[3], "password");
}

} // namespace
