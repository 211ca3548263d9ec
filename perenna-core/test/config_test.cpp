/*
 * Checks how Config parses key=value text, merges it into the entries it holds, and writes it back
 * out. A table of small inputs fixes the grammar: each row becomes a file, is read once, and is
 * compared by return code and by the entries left over. The later tests go through files in a
 * temporary directory and cover what a table row can't show: merging, logging, quoting on write,
 * replacing a file, and failing writes. Results are 0 or -1 throughout, and a -1 from read can
 * still leave entries behind, so tests look at both.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "orvik/logger.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/temp_dir.h"

namespace {

using palisor::testing::readFile;
using palisor::testing::writeFile;
using Entries = std::map<std::string, std::string>;

// Copies the entries into a plain map so that gtest can compare and print them in one expectation.
Entries entriesOf(const Config& config)
{
    return Entries(config.begin(), config.end());
}

struct GrammarCase {
    // Becomes the test name suffix, so it has to be unique in the table and made of characters
    // gtest accepts in names.
    const char* name;
    std::string text;
    int result;
    // What Config holds after read, also when the result is -1.
    Entries entries;
};

class ConfigGrammarTest : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(ConfigGrammarTest, ReadsFileAsTheGrammarSays)
{
    const auto& param = GetParam();
    palisor::testing::TempDir dir;
    writeFile(dir / "config.txt", param.text);

    Config config;
    EXPECT_EQ(config.read(dir / "config.txt"), param.result);
    EXPECT_EQ(entriesOf(config), param.entries);
}

// Has to stay longer than the buffer Config reads lines into. With a buffer that took the whole
// line, the last table row would parse as one valid entry and its -1 would no longer hold.
const std::string kLongValue(9000, 'x');

// An invalid line drops what was collected so far, parsing goes on, and the result stays -1: in
// "a=1, b=2, bad line, c=3" only c survives. A hash starts a comment only after a blank that
// follows a value. In "k= # note" the hash is itself the value, and "note" is then stray text. A
// key without "=" is invalid when a line feed follows, but is skipped without error at the end of
// the file or before a hash.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigGrammarTest,
    ::testing::Values(
        GrammarCase{"CommentsBlankAndQuotedValue", "a=1\n# note\n\nb = 'x y' # tail\n", 0, {{"a", "1"}, {"b", "x y"}}},
        GrammarCase{"EmptyUnquotedValueIsInvalid", "k=\n", -1, {}},
        GrammarCase{"EmptyQuotedValue", "k=''\n", 0, {{"k", ""}}},
        GrammarCase{"BlankInsideUnquotedValue", "k=a b\n", -1, {}},
        GrammarCase{"HashGluedToValueBelongsToIt", "k=a#b\n", 0, {{"k", "a#b"}}},
        GrammarCase{"HashAfterBlankIsComment", "k=a #b\n", 0, {{"k", "a"}}},
        GrammarCase{"HashRightAfterEqualsStartsValue", "k=#note\n", 0, {{"k", "#note"}}},
        GrammarCase{"LoneHashValueFollowedByText", "k= # note\n", -1, {}},
        GrammarCase{"KeyAloneBeforeLineFeed", "a=1\nflag\n", -1, {}},
        GrammarCase{"KeyAloneOnLastLineWithoutLineFeed", "a=1\nflag", 0, {{"a", "1"}}},
        GrammarCase{"KeyGluedToComment", "flag#x\n", 0, {}}, GrammarCase{"EmptyKey", "=v\n", 0, {{"", "v"}}},
        GrammarCase{"CarriageReturnLineFeed", "a=1\r\nb=\"two\"\r\n", 0, {{"a", "1"}, {"b", "two"}}},
        GrammarCase{"Utf8InValues",
                    "k=\xc3\xa9t\xc3\xa9\nq='caf\xc3\xa9 au lait'\n",
                    0,
                    {{"k", "\xc3\xa9t\xc3\xa9"}, {"q", "caf\xc3\xa9 au lait"}}},
        GrammarCase{"Utf8InKey", "\xc3\xa9=1\n", -1, {}},
        GrammarCase{"InvalidLineDropsEarlierEntries", "a=1\nb=2\nbad line\n# c\nc=3\n", -1, {{"c", "3"}}},
        GrammarCase{"LastOccurrenceWins", "k=1\nk=2\n", 0, {{"k", "2"}}},
        GrammarCase{"OtherQuoteInsideQuotes", "a=\"it's\"\nb='say \"hi\"'\n", 0, {{"a", "it's"}, {"b", "say \"hi\""}}},
        GrammarCase{"UnterminatedQuote", "k=\"abc\n", -1, {}},
        GrammarCase{"ControlByteInsideQuotes", "k='a\tb'\n", -1, {}},
        GrammarCase{"TextAfterClosingQuote", "k='a'b\n", -1, {}},
        GrammarCase{"BlanksAroundEquals", "  k \t=  v  \n", 0, {{"k", "v"}}},
        GrammarCase{"AllKeyCharacters", "Az09-._=1\n", 0, {{"Az09-._", "1"}}},
        GrammarCase{"IndentedComment", "   \t  # indented\n", 0, {}},
        // A line longer than the read buffer arrives in pieces; the tail piece is a bare key.
        GrammarCase{"OverlongLineSplitsIntoPieces", "k=" + kLongValue + "\n", -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigTest, ReadMergesIntoExistingEntriesAndInvalidLineClearsThemToo)
{
    palisor::testing::TempDir dir;
    writeFile(dir / "good.txt", "b=2\n");
    writeFile(dir / "bad.txt", "oops\nc=3\n");

    Config config;
    config["a"] = "1";
    EXPECT_EQ(config.read(dir / "good.txt"), 0);
    EXPECT_EQ(entriesOf(config), (Entries{{"a", "1"}, {"b", "2"}}));

    // "oops" is a bare key with a line feed, so it clears a and b, although they came from an
    // assignment and an earlier read. The c=3 after it is still stored.
    EXPECT_EQ(config.read(dir / "bad.txt"), -1);
    EXPECT_EQ(entriesOf(config), (Entries{{"c", "3"}}));
}

// A file that can't be opened gives the same -1 as a malformed line but clears nothing, since no
// line was parsed.
TEST(ConfigTest, UnreadablePathLeavesEntriesUnchanged)
{
    palisor::testing::TempDir dir;
    Config config;
    config["a"] = "1";
    EXPECT_EQ(config.read(""), -1);
    EXPECT_EQ(config.read(dir / "missing.txt"), -1);
    EXPECT_EQ(entriesOf(config), (Entries{{"a", "1"}}));

    // The constructor has no return code to give, so a missing file shows up only as an empty
    // Config.
    const Config fromMissing(dir / "missing.txt");
    EXPECT_EQ(fromMissing.begin(), fromMissing.end());
}

TEST(ConfigTest, MalformedLineIsReportedWithFileAndLineButNotItsText)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "config.txt";
    // The comment line counts too, which makes the malformed line number 3.
    writeFile(path, "a=1\n# fine\nsecret value\n");
    Logger::Destroy(Logger::DEFAULT_FLAG);

    ::testing::internal::CaptureStderr();
    Config config;
    config.read(path);
    const std::string logged = ::testing::internal::GetCapturedStderr();

    // The search text ends at the colon, so the line number inside config.cpp may change freely;
    // renaming that source file would break the match.
    EXPECT_NE(logged.find("[WARNIN][config.cpp:"), std::string::npos) << logged;
    EXPECT_NE(logged.find("malformed line 3 in config file [" + path + "]"), std::string::npos) << logged;
    // Config values may be confidential, so the message names the place and leaves out the
    // content.
    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
}

TEST(ConfigTest, PreserveKeepsQuotesAndWritesValuesBare)
{
    palisor::testing::TempDir dir;
    writeFile(dir / "in.txt", "k='v'\nd=\"w\"\n");

    Config config;
    // Must be set before read, because that is when quotes are either stripped or kept as part of
    // the value.
    config.set_preserve(true);
    ASSERT_EQ(config.read(dir / "in.txt"), 0);
    EXPECT_EQ(entriesOf(config), (Entries{{"d", "\"w\""}, {"k", "'v'"}}));

    ASSERT_EQ(config.write(dir / "out.txt"), 0);
    // Entries come out in key order, so d precedes k although the input had them the other way
    // round.
    EXPECT_EQ(readFile(dir / "out.txt"), "d=\"w\"\nk='v'\n");
}

TEST(ConfigTest, PreservedValueWithBlankDoesNotReadBack)
{
    palisor::testing::TempDir dir;
    Config config;
    config.set_preserve(true);
    config["k"] = "a b";
    config["e"] = "";
    ASSERT_EQ(config.write(dir / "out.txt"), 0);
    EXPECT_EQ(readFile(dir / "out.txt"), "e=\nk=a b\n");

    Config reread;
    // Both lines break the grammar when bare: "e=" has an empty unquoted value, and "k=a b" has a
    // blank inside one.
    EXPECT_EQ(reread.read(dir / "out.txt"), -1);
}

TEST(ConfigTest, WriteQuotesEachValueSoItReadsBack)
{
    palisor::testing::TempDir dir;
    Config config;
    config["plain"] = "x y";
    config["double"] = "say \"hi\"";
    config["empty"] = "";
    config["utf8"] = "\xc3\xa9t\xc3\xa9";
    ASSERT_EQ(config.write(dir / "out.txt"), 0);
    // Double quotes are the default; a value that contains them gets single quotes instead. The
    // empty value needs its quotes, as a bare "empty=" would be rejected on reading.
    EXPECT_EQ(readFile(dir / "out.txt"),
              "double='say \"hi\"'\nempty=\"\"\nplain=\"x y\"\nutf8=\"\xc3\xa9t\xc3\xa9\"\n");

    Config reread;
    ASSERT_EQ(reread.read(dir / "out.txt"), 0);
    EXPECT_EQ(entriesOf(reread), entriesOf(config));
}

// Neither quote character can enclose such a value, so it goes out unquoted and reads back only if
// it is also valid as bare text.
TEST(ConfigTest, ValueWithBothQuotesIsWrittenBare)
{
    palisor::testing::TempDir dir;
    Config config;
    config["both"] = "a'b\"c";
    config["bothBlank"] = "a' \"c";
    ASSERT_EQ(config.write(dir / "out.txt"), 0);
    EXPECT_EQ(readFile(dir / "out.txt"), "both=a'b\"c\nbothBlank=a' \"c\n");

    Config reread;
    EXPECT_EQ(reread.read(dir / "out.txt"), -1);
    // Reads the blank-free line alone, which shows that the -1 above came from bothBlank and that
    // an earlier failure doesn't affect a later read.
    writeFile(dir / "one.txt", "both=a'b\"c\n");
    EXPECT_EQ(reread.read(dir / "one.txt"), 0);
    EXPECT_EQ(reread.at("both"), "a'b\"c");
}

TEST(ConfigTest, WriteReplacesFileKeepingItsModeAndLeavesNoWorkingFile)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "config.txt";
    writeFile(path, "old=1\n");
    // Differs from the 0644 expected for a new file below, so a mode that was reset rather than
    // kept would be noticed.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

    Config config;
    config["new"] = "2";
    ASSERT_EQ(config.write(path), 0);
    EXPECT_EQ(readFile(path), "new=\"2\"\n");

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The empty braces stand for a default-constructed iterator, which marks the end. One
    // directory entry means that only config.txt is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    ASSERT_EQ(config.write(dir / "fresh.txt"), 0);
    ASSERT_EQ(::stat((dir / "fresh.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ConfigTest, WriteFailsForEmptyPathOrMissingDirectory)
{
    palisor::testing::TempDir dir;
    Config config;
    config["k"] = "v";
    EXPECT_EQ(config.write(""), -1);
    EXPECT_EQ(config.write(dir / "missing/config.txt"), -1);
}

TEST(ConfigTest, FailedWriteReportsErrorAndKeepsOldFile)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "config.txt";
    writeFile(path, "old=1\n");

    // The file size limit holds for a whole process, and an unprivileged process can't raise a
    // lowered hard limit again, so it is set in a child to keep later tests unaffected.
    palisor::testing::runInForkedChild(
        [] {
            // Writes past 64 bytes fail with EFBIG instead of killing the child.
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{64, 64};
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        },
        [&] {
            Config config;
            // Far more than 64 bytes, so the output can't fit under the limit.
            config["big"] = std::string(8192, 'v');
            EXPECT_EQ(config.write(path), -1);
        });

    EXPECT_EQ(readFile(path), "old=1\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ConfigTest, AccessorsAndNumbers)
{
    struct IntCase {
        const char* value;
        int expected;
    };
    // Leading blanks and a sign are accepted, parsing stops at the first non-digit, text without a
    // number gives 0, and values beyond int clamp to its limits.
    const IntCase cases[] = {
        {"42abc", 42}, {"abc", 0}, {"", 0}, {"  -7", -7}, {"99999999999", 2147483647}, {"-99999999999", -2147483648}};
    Config config;
    for (const auto& c : cases) {
        config["n"] = c.value;
        EXPECT_EQ(config.get_int("n"), c.expected) << c.value;
    }

    // Asking for a missing key inserts it with an empty value, which is why at("absent") succeeds
    // on the next line. Swapping the two would make at() throw.
    EXPECT_EQ(config.get_int("absent"), 0);
    EXPECT_EQ(config.at("absent"), "");

    // The map iterates in key order, "1", "TRUE", "true", so b ends up as "true", which the final
    // comparison relies on.
    for (const auto& [value, expected] : std::map<std::string, bool>{{"true", true}, {"TRUE", false}, {"1", false}}) {
        config["b"] = value;
        EXPECT_EQ(config.get_bool("b"), expected) << value;
    }
    EXPECT_FALSE(config.get_bool("absentBool"));
    EXPECT_EQ(config.at("absentBool"), "");

    try {
        config.at("never");
        FAIL() << "at() of a missing key must throw";
    } catch (const std::out_of_range& e) {
        // This is the libstdc++ wording; another standard library may phrase it differently.
        EXPECT_STREQ(e.what(), "map::at");
    }

    config.unset("n");
    config.unset("never");
    // "never" is not in the result: unlike get_int and get_bool, at() and unset() don't insert a
    // missing key.
    EXPECT_EQ(entriesOf(config), (Entries{{"absent", ""}, {"absentBool", ""}, {"b", "true"}}));

    const Config copy(config);
    EXPECT_EQ(entriesOf(copy), entriesOf(config));
}

} // namespace
