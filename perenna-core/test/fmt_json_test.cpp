/*
 * Checks JSON text conversion, typed member readers and file load and dump, built on JsonCpp
 * values. Most tests parse a literal, call a reader and compare either the value or the error
 * text, often with a regex that begins with sitePrefix(). The reader families differ in how they
 * treat a missing member: as_* gives a zero value, get_* throws, and tryGet* gives std::nullopt,
 * while a value that cannot be converted throws in each family. The file tests work in a temporary
 * directory and check the names left in it as well as the contents.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "orvik/path.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"

namespace {

namespace fmt = orvik::fmt;
using orvik::exception::InvalidArgument;
using palisor::testing::readFile;
using palisor::testing::writeFile;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::ThrowsMessage;

// Gives a regex, so brackets and dots are escaped, and leaves the line number open. MatchesRegex
// has to match the whole message, so callers add a pattern for everything after it. Errors that
// carry errno have another form, with the process id in parentheses after the line number.
std::string sitePrefix()
{
    return "\\[" + std::to_string(::getpid()) + "\\]perenna-core/lib/fmt/json\\.cpp:[0-9]+ ";
}

Json::Value parse(const std::string& text)
{
    return fmt::to_json(text);
}

TEST(FmtJson, CompactTextIsOneLineInKeyOrder)
{
    EXPECT_EQ(fmt::to_string(parse(R"({ "b": [1, 2.5, "x"], "a": {"n": null, "t": true} })")),
              R"({"a":{"n":null,"t":true},"b":[1,2.5,"x"]})");
    EXPECT_EQ(fmt::to_string(Json::Value()), "null");
    EXPECT_EQ(fmt::to_string(Json::Value("a\nb")), R"("a\nb")");
    EXPECT_EQ(fmt::to_string(Json::Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
    // A non-bool argument is a JSON value, not a truth value.
    EXPECT_EQ(fmt::to_string(0), "0");
    EXPECT_EQ(fmt::to_string("x"), R"("x")");
}

TEST(FmtJson, WeakTypeString)
{
    // A string comes out bare and null as empty text; the number and the object use the compact
    // JSON form.
    EXPECT_EQ(fmt::to_weak_type_string(Json::Value("x")), "x");
    EXPECT_EQ(fmt::to_weak_type_string(Json::Value()), "");
    EXPECT_EQ(fmt::to_weak_type_string(Json::Value(12)), "12");
    EXPECT_EQ(fmt::to_weak_type_string(parse(R"({"k":"v"})")), R"({"k":"v"})");
}

TEST(FmtJson, ToJson)
{
    EXPECT_TRUE(fmt::to_json("").isNull());
    const Json::Value object = fmt::to_json(R"({"a":[1,{"b":"c"}]})");
    EXPECT_EQ(object["a"][1]["b"].asString(), "c");
    EXPECT_EQ(fmt::to_string(fmt::to_json(fmt::to_string(object))), fmt::to_string(object));
    // The mask is 12 characters long though the text is just one, so its length does not give away
    // that of the input.
    EXPECT_THAT([] { fmt::to_json("{"); },
                ThrowsMessage<InvalidArgument>(
                    MatchesRegex(sitePrefix() + "invalid json string: \\*\\*[-_A-Za-z0-9]{12}\\*\\*, .*Line 1.*")));
}

TEST(FmtJson, TypedReaderConvertsOrReportsTheWholeValue)
{
    const Json::Value json = parse(R"({"a":"5","n":-3,"big":4294967296,"r":2.5,"t":true,"arr":[1]})");
    // No member b exists, so each of these readers gives the zero value of its type.
    EXPECT_EQ(fmt::as_int(json, "b"), 0);
    EXPECT_EQ(fmt::as_string(json, "b"), "");
    EXPECT_FALSE(fmt::as_bool(json, "b"));
    EXPECT_EQ(fmt::as_double(json, "b"), 0.0);
    EXPECT_EQ(fmt::as_int(json, "n"), -3);
    // This is 2^32, one more than 32 bits can hold, so as_int refuses the same member further
    // down.
    EXPECT_EQ(fmt::as_int64(json, "big"), 4294967296);
    EXPECT_EQ(fmt::as_uint64(json, "big"), 4294967296u);
    EXPECT_EQ(fmt::as_float(json, "r"), 2.5f);
    EXPECT_EQ(fmt::as_int(json, "t"), 1);
    EXPECT_EQ(fmt::as_string(json, "t"), "true");
    EXPECT_EQ(fmt::as_string(json, "n"), "-3");
    EXPECT_TRUE(fmt::as_bool(json, "n"));
    EXPECT_EQ(fmt::as_uint(Json::Value(7u)), 7u);
    EXPECT_EQ(fmt::as_string(Json::Value("s")), "s");

    // Strings are shown masked: documents often come from servers.
    const std::string mask = R"(\*\*[-_A-Za-z0-9]{12}\*\*)";
    // Error texts quote the whole document, not just the member: keys in sorted order, numbers and
    // booleans as they are, strings masked.
    const std::string whole = R"(\{"a":")" + mask + R"(","arr":\[1\],"big":4294967296,"n":-3,"r":2\.5,"t":true\})";
    const std::string failed = sitePrefix() + "parse json\\[" + whole + "\\] failed, what \\[";
    // The text "5" is not parsed as a number.
    EXPECT_THAT([&] { fmt::as_int(json, "a"); },
                ThrowsMessage<InvalidArgument>(MatchesRegex(failed + "Value is not convertible to Int\\.\\]")));
    EXPECT_THAT([&] { fmt::as_uint(json, "n"); }, ThrowsMessage<InvalidArgument>(MatchesRegex(failed + ".+\\]")));
    EXPECT_THAT([&] { fmt::as_int(json, "big"); }, ThrowsMessage<InvalidArgument>(MatchesRegex(failed + ".+\\]")));
    EXPECT_THAT([&] { fmt::as_string(json, "arr"); }, ThrowsMessage<InvalidArgument>(MatchesRegex(failed + ".+\\]")));
    EXPECT_THAT([&] { fmt::as_bool(json, "a"); }, ThrowsMessage<InvalidArgument>(MatchesRegex(failed + ".+\\]")));
    // An array has no named members, so the lookup itself fails instead of giving the default 0.
    EXPECT_THAT(
        [] { fmt::as_int(Json::Value(Json::arrayValue), "k"); },
        ThrowsMessage<InvalidArgument>(MatchesRegex(sitePrefix() + "parse json\\[\\[\\]\\] failed, what \\[.+\\]")));
    EXPECT_THAT([] { fmt::as_double(Json::Value("x")); },
                ThrowsMessage<InvalidArgument>(
                    MatchesRegex(sitePrefix() + "parse json\\[\"" + mask + "\"\\] failed, what \\[.+\\]")));
}

TEST(FmtJson, CheckedReaderSeparatesMissingFromWrongType)
{
    const Json::Value json = parse(R"({"a":"5","u":7,"f":1.5,"o":{"x":1},"arr":[1,2]})");
    EXPECT_EQ(fmt::get_str_member(json, "a"), "5");
    EXPECT_EQ(fmt::get_uint_member(json, "u"), 7u);
    EXPECT_EQ(fmt::get_int64_member(json, "u"), 7);
    EXPECT_EQ(fmt::get_uint64_member(json, "u"), 7u);
    EXPECT_EQ(fmt::get_float_member(json, "f"), 1.5f);
    EXPECT_EQ(fmt::get_double_member(json, "f"), 1.5);
    EXPECT_FALSE(fmt::get_bool_member(parse(R"({"b":false})"), "b"));
    EXPECT_EQ(fmt::get_obj_member(json, "o"), parse(R"({"x":1})"));
    // The type is not checked here: a string member is handed back as it is, whereas
    // get_array_member refuses what is not an array.
    EXPECT_EQ(fmt::get_obj_member(json, "a"), Json::Value("5"));
    EXPECT_EQ(fmt::get_array_member(json, "arr").size(), 2u);

    const std::string prefix =
        sitePrefix() +
        R"(parse json\[\{"a":"\*\*[-_A-Za-z0-9]{12}\*\*","arr":\[1,2\],"f":1\.5,"o":\{"x":1\},"u":7\}\] failed, )";
    EXPECT_THAT([&] { fmt::get_int_member(json, "b"); },
                ThrowsMessage<InvalidArgument>(MatchesRegex(prefix + "no member \\[b\\]")));
    EXPECT_THAT([&] { fmt::get_obj_member(json, "b"); },
                ThrowsMessage<InvalidArgument>(MatchesRegex(prefix + "no member \\[b\\]")));
    EXPECT_THAT([&] { fmt::get_int_member(json, "a"); },
                ThrowsMessage<InvalidArgument>(HasSubstr("failed, what [Value is not convertible to Int.]")));
    // This error quotes the member's value, {"x":1}, not the whole document.
    EXPECT_THAT([&] { fmt::get_array_member(json, "o"); },
                ThrowsMessage<InvalidArgument>(
                    MatchesRegex(sitePrefix() + R"(parse json\[\{"x":1\}\] failed, member is not array \[o\])")));
}

// Documents in error texts often come from servers: none of their strings may show, whatever the member.
TEST(FmtJson, ErrorTextsShowDocumentsMasked)
{
    const std::string marker = "MARKER-c2VjcmV0";
    // The marker sits at the top level, in a nested object and in an array, so masking has to
    // reach strings at each depth.
    const Json::Value json = parse(R"({"data":")" + marker + R"(","key":{"k":")" + marker + R"("},"token":")" + marker +
                                   R"(","list":[")" + marker + R"("],"n":3})");
    // The calls take different error paths: wrong type, missing member, not an array, not an
    // object, cut-off text and a bad descriptor. The cut-off text matters because a parser message
    // could quote the input.
    const std::function<void()> failures[] = {
        [&] { fmt::get_int_member(json, "data"); },    [&] { fmt::get_str_member(json, "missing"); },
        [&] { fmt::get_array_member(json, "key"); },   [&] { fmt::as_uint64(json, "token"); },
        [&] { fmt::is_member(json["list"], "x"); },    [&] { fmt::as_string(json, "key"); },
        [&] { fmt::to_json(R"({"key":")" + marker); }, [&] { fmt::jsonDump(-2, json); },
    };
    for (const auto& failure : failures) {
        try {
            failure();
            ADD_FAILURE() << "nothing thrown";
        } catch (const orvik::exception::Exception& e) {
            EXPECT_EQ(std::string(e.what()).find(marker), std::string::npos) << e.what();
        }
    }
}

TEST(FmtJson, IsMember)
{
    // A member whose value is null still counts as present, and a null document counts as an
    // object without members.
    EXPECT_TRUE(fmt::is_member(parse(R"({"a":null})"), "a"));
    EXPECT_FALSE(fmt::is_member(parse(R"({"a":1})"), "b"));
    EXPECT_FALSE(fmt::is_member(Json::Value(), "a"));
    // An array or a string as the document throws instead of giving false.
    EXPECT_THAT(
        [] { fmt::is_member(parse("[1]"), "a"); },
        ThrowsMessage<InvalidArgument>(MatchesRegex(sitePrefix() + "parse json\\[\\[1\\]\\] failed, what \\[.+\\]")));
    EXPECT_THROW(fmt::is_member(Json::Value("s"), "a"), InvalidArgument);
}

TEST(FmtJson, OptionalReaders)
{
    const Json::Value json = parse(R"({"t":true,"x":"x","n":18446744073709551615,"f":0.5,"s":"v","o":{"k":1}})");
    // A present member is converted in the same way as by as_int: true becomes 1.
    EXPECT_EQ(fmt::tryGetIntMember(json, "t"), 1);
    EXPECT_THROW(fmt::tryGetIntMember(json, "x"), InvalidArgument);
    EXPECT_EQ(fmt::tryGetIntMember(Json::Value(Json::objectValue), "t"), std::nullopt);
    EXPECT_EQ(fmt::tryGetBoolMember(json, "t"), true);
    EXPECT_EQ(fmt::tryGetBoolMember(json, "missing"), std::nullopt);
    EXPECT_EQ(fmt::tryGetUint64Member(json, "n"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(fmt::tryGetFloatMember(json, "f"), 0.5f);
    EXPECT_EQ(fmt::tryGetStrMember(json, "s"), "v");
    EXPECT_THROW(fmt::tryGetStrMember(json, "o"), InvalidArgument);
    EXPECT_EQ(fmt::tryGetJsonMember(json, "o"), parse(R"({"k":1})"));
    EXPECT_EQ(fmt::tryGetJsonMember(json, "missing"), std::nullopt);
    EXPECT_EQ(fmt::tryGetStrMember(Json::Value(), "s"), std::nullopt);
}

TEST(FmtJson, NestedMember)
{
    const Json::Value json = parse(R"({"a":{"b":{"c":3}},"s":"x"})");
    // Each key steps one level down, and the value at the end need not be an object, as the number
    // 3 below shows.
    EXPECT_EQ(fmt::tryGetNestedObjMember(json, {"a", "b"}), parse(R"({"c":3})"));
    EXPECT_EQ(fmt::tryGetNestedObjMember(json, {"a", "b", "c"}), Json::Value(3));
    EXPECT_EQ(fmt::tryGetNestedObjMember(json, {"a", "c"}), std::nullopt);
    EXPECT_EQ(fmt::tryGetNestedObjMember(json, {"z", "b"}), std::nullopt);
    // With no keys to follow, the document itself is the result.
    EXPECT_EQ(fmt::tryGetNestedObjMember(json, {}), json);
    // The member s exists but is a string, so stepping into it throws; an absent key, first or
    // last in the path, gives std::nullopt.
    EXPECT_THROW(fmt::tryGetNestedObjMember(json, {"s", "x"}), InvalidArgument);
}

TEST(FmtJson, MemberAsText)
{
    const Json::Value json = parse(R"({"str":"v","arr":[1,2],"obj":{"k":"v"},"t":true,"f":false,
        "int":-5,"r3":3.0,"r35":3.5,"r01":0.1,"u32":4294967295,"i64":-4294967296,"u64":18446744073709551615,
        "null":null})");
    // Reals with no fraction print as integers, 3.0 as "3", and the others with six decimals, 0.1
    // as "0.100000". The integers reach past the 32-bit signed range and up to the largest
    // uint64_t. std::nullopt stands for both null and missing, so a caller cannot tell these
    // apart.
    const struct {
        const char* key;
        std::optional<std::string> text;
    } cases[] = {
        {"str", "v"},
        {"arr", "[1,2]"},
        {"obj", R"({"k":"v"})"},
        {"t", "true"},
        {"f", "false"},
        {"int", "-5"},
        {"r3", "3"},
        {"r35", "3.500000"},
        {"r01", "0.100000"},
        {"u32", "4294967295"},
        {"i64", "-4294967296"},
        {"u64", "18446744073709551615"},
        {"null", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::tryGetMemberAsStr(json, c.key), c.text) << c.key;
    }
    EXPECT_THROW(fmt::tryGetMemberAsStr(parse("[1]"), "k"), InvalidArgument);
}

// A private directory under /tmp, removed with everything in it.
class FmtJsonFile : public testing::Test {
protected:
    std::string pathOf(const std::string& name) const { return _dir / name; }

    std::vector<std::string> entries() const
    {
        // Lists direct entries, not those of subdirectories, and sorts them because
        // directory_iterator gives no fixed order.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(_dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    palisor::testing::TempDir _dir;
};

TEST_F(FmtJsonFile, DumpReplacesTheFileWithCompactTextAndLoadReadsItBack)
{
    const std::string target = pathOf("conf.json");
    writeFile(target, "old");
    const Json::Value value = parse(R"({"b":[1,2],"a":"x"})");
    fmt::jsonDump(orvik::Path(target), value);
    EXPECT_EQ(readFile(target), R"({"a":"x","b":[1,2]})");
    EXPECT_EQ(fmt::jsonLoad(orvik::Path(target)), value);
    // A temporary file left behind by the dump would show up here.
    EXPECT_EQ(entries(), std::vector<std::string>{"conf.json"});

    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // The mask drops the file type bits. Without a mode argument the result is 0644, and the dump
    // below gives the existing file the 0600 it asks for.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    fmt::jsonDump(orvik::Path(target), Json::Value(1), 0600);
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(target), "1");
}

TEST_F(FmtJsonFile, LoadFailuresSeparateSystemErrorsFromBadText)
{
    const std::string missing = pathOf("missing.json");
    const std::string pid = std::to_string(::getpid());
    EXPECT_THAT([&] { fmt::jsonLoad(orvik::Path(missing)); },
                ThrowsMessage<orvik::exception::FileNotExist>(
                    MatchesRegex("perenna-core/lib/fmt/json\\.cpp:[0-9]+\\(" + pid + "\\) json load failed \\[" +
                                 missing + "\\] err\\[.+\\], errno=\\[2/No such file or directory\\]")));

    const std::string empty = pathOf("empty.json");
    writeFile(empty, "");
    // A stale errno must not turn the empty file into a FileNotExist error. Loading an empty file
    // is refused, although to_json("") gives null.
    errno = ENOENT;
    EXPECT_THAT(
        [&] { fmt::jsonLoad(orvik::Path(empty)); },
        ThrowsMessage<InvalidArgument>(MatchesRegex(sitePrefix() + "failed to load json\\[" + empty + "\\]\\[.+\\]")));

    const std::string broken = pathOf("broken.json");
    writeFile(broken, R"({"a":)");
    EXPECT_THROW(fmt::jsonLoad(orvik::Path(broken)), InvalidArgument);
}

TEST_F(FmtJsonFile, DumpToDescriptor)
{
    EXPECT_THAT([] { fmt::jsonDump(-1, Json::Value(1)); },
                ThrowsMessage<InvalidArgument>(MatchesRegex(sitePrefix() + "fd invalid\\.")));

    const std::string path = pathOf("out.json");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Both dumps go to the same open descriptor: the second text follows the first with no
    // separator or newline, and the caller still closes the descriptor.
    fmt::jsonDump(fd, parse(R"({"k":[true,null]})"));
    fmt::jsonDump(fd, Json::Value(""));
    ::close(fd);
    EXPECT_EQ(readFile(path), R"({"k":[true,null]}"")");

    const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    // Writing to a read-only descriptor fails with EBADF, errno 9.
    EXPECT_THAT([&] { fmt::jsonDump(readOnly, Json::Value(7)); },
                ThrowsMessage<orvik::exception::Exception>(
                    MatchesRegex("perenna-core/lib/fmt/json\\.cpp:[0-9]+\\([0-9]+\\) json dump failed \\[7\\], "
                                 "errno=\\[9/.+\\]")));
    ::close(readOnly);
}

TEST_F(FmtJsonFile, FailedDumpLeavesTargetAndNoTemporaryFile)
{
    // Rename onto a non-empty directory fails after the text was written.
    const std::string dirTarget = pathOf("taken");
    std::filesystem::create_directory(dirTarget);
    writeFile(pathOf("taken/inner"), "x");
    EXPECT_THROW(fmt::jsonDump(orvik::Path(dirTarget), Json::Value(1)), orvik::exception::Exception);
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});

    // The parent directory is missing, so the dump has nowhere to create a file and must not
    // create the directories itself.
    EXPECT_THROW(fmt::jsonDump(orvik::Path(pathOf("no/such/dir.json")), Json::Value(1)),
                 orvik::exception::FileNotExist);
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});

    // A write that runs into the file size limit, in a child so the limit stays there.
    const std::string target = pathOf("conf.json");
    writeFile(target, "old");
    // At 64 KiB the text is well past the 4096 byte limit set in the child.
    const Json::Value big(std::string(64 * 1024, 'x'));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Going past the limit raises SIGXFSZ, which kills the process by default; ignored, it
        // lets the write fail with an error that the dump can report.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Exit code 0 means the expected error, 2 another text and 1 that nothing was thrown.
        // _exit skips destructors, which matters because leaving the test normally in the child
        // would remove the directory the parent still uses.
        try {
            fmt::jsonDump(orvik::Path(target), big);
        } catch (const orvik::exception::Exception& e) {
            ::_exit(std::string(e.what()).find("json dump failed") != std::string::npos ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The old text survives because the dump writes elsewhere first and replaces the target once
    // the text is complete.
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(entries(), (std::vector<std::string>{"conf.json", "taken"}));
}

} // namespace
