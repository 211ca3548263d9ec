#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/fmt/text.h"

namespace {

namespace fmt = orvik::fmt;
using orvik::exception::InvalidArgument;
using testing::MatchesRegex;
using testing::ThrowsMessage;

// Regex of the "[pid]file:line " prefix that every formatted error of the text unit starts with.
std::string sitePrefix()
{
    return "\\[" + std::to_string(::getpid()) + "\\]perenna-core/lib/fmt/text\\.cpp:[0-9]+ ";
}

TEST(FmtText, FormatExpandsInnermostPlaceholders)
{
    const std::map<std::string, std::string> values{{"a", "1"}, {"b", "2"}, {"", "E"}, {"x}}", "X"}};
    std::vector<std::string> asked;
    const auto getter = [&](const std::string& key) {
        asked.push_back(key);
        return values.at(key);
    };
    const struct {
        std::string text;
        std::string expected;
        std::vector<std::string> keys;
    } cases[] = {
        {"x{{a}}y{{b}}z", "x1y2z", {"a", "b"}},
        {"{{{a}}", "{1", {"a"}},
        {"{{a", "{{a", {}},
        {"a}}", "a}}", {}},
        {"{{}}", "E", {""}},
        {"}}{{a}}{{", "}}1{{", {"a"}},
        {"plain text", "plain text", {}},
        {"{{a}}}", "1}", {"a"}},
    };
    for (const auto& c : cases) {
        asked.clear();
        EXPECT_EQ(fmt::format(c.text, getter), c.expected) << c.text;
        EXPECT_EQ(asked, c.keys) << c.text;
    }
}

TEST(FmtText, FormatInsertsGetterTextVerbatimAndPropagatesErrors)
{
    EXPECT_EQ(fmt::format("<{{k}}>", [](const std::string&) { return std::string("{{k}}"); }), "<{{k}}>");
    EXPECT_THROW(fmt::format("{{k}}", [](const std::string&) -> std::string { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_THROW(fmt::format("{{k}}", nullptr), std::bad_function_call);
    EXPECT_EQ(fmt::format("no placeholder", nullptr), "no placeholder");
}

TEST(FmtText, Join)
{
    EXPECT_EQ(fmt::join(std::vector<std::string>{}, ","), "");
    EXPECT_EQ(fmt::join(std::vector<std::string>{"a"}, ","), "a");
    EXPECT_EQ(fmt::join(std::vector<std::string>{"a", "", "c"}, ", "), "a, , c");
    EXPECT_EQ(fmt::join(std::vector<int>{-1, 0, 2147483647}, "/"), "-1/0/2147483647");
    EXPECT_EQ(fmt::join(std::set<uint8_t>{200, 7, 255}, ","), "7,200,255");
}

TEST(FmtText, ToStringTakesOnlyBool)
{
    EXPECT_EQ(fmt::to_string(true), "true");
    EXPECT_EQ(fmt::to_string(false), "false");
}

TEST(FmtText, Replace)
{
    EXPECT_EQ(fmt::replace("aaa", "a", "ba", true), "bababa");
    EXPECT_EQ(fmt::replace("aaa", "a", "ba", false), "baaa");
    EXPECT_EQ(fmt::replace("aaa", "", "x", true), "aaa");
    EXPECT_EQ(fmt::replace("a.b.c", ".", "", true), "abc");
    EXPECT_EQ(fmt::replace("abc", "z", "y", true), "abc");
}

TEST(FmtText, TrimOneSide)
{
    EXPECT_EQ(fmt::rtrim("//", "/"), "");
    EXPECT_EQ(fmt::rtrim("/a/b//", "/"), "/a/b");
    EXPECT_EQ(fmt::rtrim("", "/"), "");
    EXPECT_EQ(fmt::ltrim("  a b ", " "), "a b ");
    EXPECT_EQ(fmt::ltrim(" \t\tx", " \t"), "x");
    EXPECT_EQ(fmt::ltrim("x", ""), "x");
}

TEST(FmtText, IsBinary)
{
    EXPECT_FALSE(fmt::isBinary(""));
    EXPECT_FALSE(fmt::isBinary(" ~azAZ09"));
    EXPECT_TRUE(fmt::isBinary("a\tb"));
    EXPECT_TRUE(fmt::isBinary("\x7f"));
    EXPECT_TRUE(fmt::isBinary("\xc3\xa9"));
    EXPECT_TRUE(fmt::isBinary(std::string("a\0b", 3)));
}

TEST(FmtText, StrictUnsignedParsers)
{
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const struct {
        std::string in;
        std::optional<uint64_t> value;
    } cases[] = {
        {"42", 42},
        {" 42", 42},
        {"+7", 7},
        {"-1", max},
        {"18446744073709551615", max},
        {"18446744073709551616", std::nullopt},
        {"42 ", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"abc", std::nullopt},
        {std::string{'1', '\0', '2'}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::tryToUint64(c.in), c.value) << c.in;
        if (c.value) {
            EXPECT_EQ(fmt::to_uint64(c.in), *c.value) << c.in;
        } else {
            EXPECT_THROW(fmt::to_uint64(c.in), InvalidArgument) << c.in;
        }
    }
}

TEST(FmtText, ToUint64FailureMessagesCarryTheCause)
{
    const std::string site = sitePrefix();
    EXPECT_THAT([] { fmt::to_uint64("42 "); },
                ThrowsMessage<InvalidArgument>(MatchesRegex(site + "parse input\\[42 \\] fail: " + site +
                                                            "parse input\\[42 \\] partially success")));
    EXPECT_THAT(
        [] { fmt::to_uint64("18446744073709551616"); },
        ThrowsMessage<InvalidArgument>(MatchesRegex(site + "parse input\\[18446744073709551616\\] fail: stoull")));
    EXPECT_THAT([] { fmt::to_uint64("x"); },
                ThrowsMessage<InvalidArgument>(MatchesRegex(site + "parse input\\[x\\] fail: stoull")));
}

TEST(FmtText, StrictIntParser)
{
    EXPECT_EQ(fmt::to_int("-2147483648"), std::numeric_limits<int>::min());
    EXPECT_EQ(fmt::to_int("2147483647"), std::numeric_limits<int>::max());
    EXPECT_EQ(fmt::to_int(" -5"), -5);

    const std::string site = sitePrefix();
    const struct {
        std::string in;
        std::string cause;
    } failures[] = {
        {"2147483648", "stoi"},
        {"-2147483649", "stoi"},
        {"99999999999999999999", "stoi"},
        {"", "stoi"},
        {"12a", site + "parse input\\[12a\\] partially success"},
        {"1 ", site + "parse input\\[1 \\] partially success"},
    };
    for (const auto& f : failures) {
        EXPECT_THAT([&] { fmt::to_int(f.in); },
                    ThrowsMessage<InvalidArgument>(MatchesRegex(site + "parse input fail: " + f.cause)))
            << f.in;
    }
}

TEST(FmtText, ToBool)
{
    EXPECT_TRUE(fmt::to_bool("TRUE"));
    EXPECT_TRUE(fmt::to_bool("true"));
    EXPECT_FALSE(fmt::to_bool("False"));
    for (const std::string bad : {" true", "1", "0", "", "yes", "truex"}) {
        EXPECT_THROW(fmt::to_bool(bad), InvalidArgument) << bad;
    }
    EXPECT_THAT([] { fmt::to_bool("TRUE "); },
                ThrowsMessage<InvalidArgument>(MatchesRegex(sitePrefix() + "invalid bool string\\[TRUE \\]")));
}

TEST(FmtText, ConvertedSize)
{
    const struct {
        uint64_t size;
        int precision;
        std::string expected;
    } cases[] = {
        {0, 2, "0.00 bytes"},
        {1023, 0, "1023 bytes"},
        {1024, 1, "1.0 KB"},
        {1536, 2, "1.50 KB"},
        {1048575, 2, "1024.00 KB"},
        {1048576, 0, "1 MB"},
        {uint64_t{3} << 30, 1, "3.0 GB"},
        {uint64_t{1} << 40, 0, "1 TB"},
        {uint64_t{1} << 50, 0, "1 PB"},
        {uint64_t{1} << 60, 0, "1 EB"},
        {std::numeric_limits<uint64_t>::max(), 2, "16.00 EB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::to_converted_size(c.size, c.precision), c.expected) << c.size;
    }
}

TEST(FmtText, SplitPair)
{
    EXPECT_EQ(fmt::splitpair("a.b.c", "."), std::make_pair(std::string("a"), std::string("b.c")));
    EXPECT_EQ(fmt::splitpair("key::value", "::"), std::make_pair(std::string("key"), std::string("value")));
    EXPECT_EQ(fmt::splitpair("@", "@"), std::make_pair(std::string(), std::string()));
    EXPECT_THAT([] { fmt::splitpair("abc", "."); }, ThrowsMessage<orvik::exception::NotFound>(MatchesRegex(
                                                        sitePrefix() + "delimiter not found\\. sep=\\[\\.\\]")));
}

TEST(FmtText, Split)
{
    using Tokens = std::vector<std::string>;
    const struct {
        std::string value;
        std::string delims;
        bool compress;
        Tokens tokens;
    } cases[] = {
        {"a,,b", ",", false, {"a", "", "b"}},
        {"a,,b", ",", true, {"a", "b"}},
        {",a,", ",", true, {"", "a", ""}},
        {",a,", ",", false, {"", "a", ""}},
        {"", ",", false, {""}},
        {"", ",", true, {""}},
        {"a b\tc", " \t", false, {"a", "b", "c"}},
        {"a \t b", " \t", true, {"a", "b"}},
        {"a,b", "", false, {"a,b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::split(c.value, c.delims, c.compress), c.tokens) << c.value << " compress=" << c.compress;
    }
}

} // namespace
