/*
 * Checks how a configuration object parses single lines, reads and writes whole files, and
 * converts stored values. The grammar cases hand one line to parse and compare its result code and
 * the key and value it returns. The file cases work in a temporary directory, so text produced by
 * write can be fed to a second object's read. Where whole contents matter, the entries are copied
 * into a std::map and compared at once, which also exposes entries that should not be there.
 */
#include <agent-backup-utils/utils/config.h>

#include <palisor/testing/file_io.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

using agentbackuputils::Config;
using palisor::testing::readFile;
using palisor::testing::TempDir;
using palisor::testing::writeFile;

namespace {

// Builds a sorted copy through the iterators, so comparisons do not depend on the order in which
// the object yields its entries.
std::map<std::string, std::string> entries(const Config& config)
{
    return {config.begin(), config.end()};
}

} // namespace

TEST(ConfigParse, GrammarTable)
{
    struct Case {
        const char* line;
        int result;
        const char* key;
        const char* value;
    };
    // The final newline decides some rows: "key" alone is EMPTY, while "key\n" is INVALID. A #
    // opens a comment after a blank or a closing quote, but stays part of the value in a#b. An
    // empty key is accepted, an empty value only when quoted.
    const Case cases[] = {
        {"name=value\n", Config::OK, "name", "value"},
        {"  name  =  value  \n", Config::OK, "name", "value"},
        {"\tname=\"two words\"\n", Config::OK, "name", "two words"},
        {"name = 'two words' \n", Config::OK, "name", "two words"},
        {"name=\"\"\n", Config::OK, "name", ""},
        {"name='say \"hi\"'\n", Config::OK, "name", "say \"hi\""},
        {"name=value # note\n", Config::OK, "name", "value"},
        {"name=\"v\"# note\n", Config::OK, "name", "v"},
        {"name=a#b\n", Config::OK, "name", "a#b"},
        {"name=\xc3\xa9t\xc3\xa9\n", Config::OK, "name", "\xc3\xa9t\xc3\xa9"},
        {"a-b.c_D9=1", Config::OK, "a-b.c_D9", "1"},
        {"=value\n", Config::OK, "", "value"},
        {"# a comment\n", Config::EMPTY, "", ""},
        {"   \n", Config::EMPTY, "", ""},
        {"", Config::EMPTY, "", ""},
        {"key#comment\n", Config::EMPTY, "", ""},
        {"key", Config::EMPTY, "", ""},
        {"key\n", Config::INVALID, "", ""},
        {"key   \n", Config::INVALID, "", ""},
        {"key=\n", Config::INVALID, "", ""},
        {"key=   ", Config::INVALID, "", ""},
        {"name=two words\n", Config::INVALID, "", ""},
        {"name=\"open\n", Config::INVALID, "", ""},
        {"name='v' tail\n", Config::INVALID, "", ""},
        {"na/me=v\n", Config::INVALID, "", ""},
        {"name=\x01\n", Config::INVALID, "", ""},
    };
    Config config;
    for (const auto& c : cases) {
        // Starting from "unset" shows that parse really assigns an empty string, as for the value
        // of name="".
        std::string key = "unset";
        std::string value = "unset";
        EXPECT_EQ(config.parse(c.line, key, value), c.result) << c.line;
        // In the other rows the key and value are only fillers; what parse leaves in its outputs
        // then is not checked.
        if (c.result == Config::OK) {
            EXPECT_EQ(key, c.key) << c.line;
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

TEST(ConfigParse, PreserveKeepsQuotesOfQuotedValuesOnly)
{
    Config config;
    config.set_preserve(true);
    std::string key;
    std::string value;
    ASSERT_EQ(config.parse("k = 'a b'\n", key, value), Config::OK);
    EXPECT_EQ(value, "'a b'");
    ASSERT_EQ(config.parse("k=\"x\"\n", key, value), Config::OK);
    EXPECT_EQ(value, "\"x\"");
    ASSERT_EQ(config.parse("k=plain\n", key, value), Config::OK);
    EXPECT_EQ(value, "plain");
}

TEST(ConfigFile, ReadsEntriesAndSkipsCommentsAndBlankLines)
{
    TempDir dir;
    writeFile(dir / "a.conf", "first=1\n# comment\n\nsecond = 'with blank'\nfirst=2\n");
    Config config(dir / "a.conf");
    // The key "first" occurs twice in the file, and the later line wins.
    EXPECT_EQ(entries(config), (std::map<std::string, std::string>{{"first", "2"}, {"second", "with blank"}}));
}

TEST(ConfigFile, InvalidLineEmptiesEarlierEntriesAndLaterOnesAreKept)
{
    TempDir dir;
    writeFile(dir / "a.conf", "before=1\nbroken=\nafter=2\n");
    Config config;
    // This entry exists before the read and is gone afterwards, so the bad line also drops what
    // the object held earlier. Reading then goes on: "after" is stored although the result is -1,
    // so a failed read need not leave the object empty.
    config["held"] = "x";
    EXPECT_EQ(config.read(dir / "a.conf"), -1);
    EXPECT_EQ(entries(config), (std::map<std::string, std::string>{{"after", "2"}}));
}

TEST(ConfigFile, ReadFailures)
{
    TempDir dir;
    Config config;
    EXPECT_EQ(config.read(""), -1);
    EXPECT_EQ(config.read(dir / "missing"), -1);
    EXPECT_EQ(config.write(""), -1);
    EXPECT_EQ(config.write(dir / "no/such/dir"), -1);
}

TEST(ConfigFile, LongLineIsParsedInPieces)
{
    TempDir dir;
    // The first 8191 bytes form one piece ("k=" and a value), the rest another ("tail=1").
    writeFile(dir / "a.conf", "k=" + std::string(8189, 'v') + "tail=1\n");
    Config config(dir / "a.conf");
    // This piece ends without a newline and still parses, so one long line yields two separate
    // entries.
    EXPECT_EQ(config["k"], std::string(8189, 'v'));
    EXPECT_EQ(config["tail"], "1");
}

TEST(ConfigFile, WriteQuotesValuesSoTheyReadBack)
{
    TempDir dir;
    Config config;
    config["plain"] = "value";
    config["double"] = "say \"hi\"";
    config["both"] = "a'b\"c";
    config["empty"] = "";
    ASSERT_EQ(config.write(dir / "out.conf"), 0);
    // Keys come out sorted, not in the order they were set. Values get double quotes, or single
    // quotes if they contain a double one; a value with both kinds is written bare.
    EXPECT_EQ(readFile(dir / "out.conf"), "both=a'b\"c\n"
                                          "double='say \"hi\"'\n"
                                          "empty=\"\"\n"
                                          "plain=\"value\"\n");
    struct stat st = {};
    ASSERT_EQ(::stat((dir / "out.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A fresh object is used so that entries still held by the first one cannot hide a loss.
    Config back;
    ASSERT_EQ(back.read(dir / "out.conf"), 0);
    EXPECT_EQ(entries(back), entries(config));
}

TEST(ConfigFile, PreservedQuotesRoundTripUnchanged)
{
    TempDir dir;
    writeFile(dir / "in.conf", "name='a b'\nother=\"c\"\n");
    Config config;
    config.set_preserve(true);
    ASSERT_EQ(config.read(dir / "in.conf"), 0);
    EXPECT_EQ(config["name"], "'a b'");
    ASSERT_EQ(config.write(dir / "out.conf"), 0);
    // The stored value already carries its quotes, so write must not add a second pair around it.
    EXPECT_EQ(readFile(dir / "out.conf"), "name='a b'\nother=\"c\"\n");
}

TEST(ConfigValues, IntBoolAndMissingKeys)
{
    Config config;
    config["digits"] = "42abc";
    config["signed"] = " -7";
    config["word"] = "abc";
    config["yes"] = "true";
    config["caps"] = "True";
    // Conversion takes the leading number and ignores the rest, so "42abc" gives 42. Text without
    // a number gives 0, which callers cannot tell from a stored 0.
    EXPECT_EQ(config.get_int("digits"), 42);
    EXPECT_EQ(config.get_int("signed"), -7);
    EXPECT_EQ(config.get_int("word"), 0);
    EXPECT_TRUE(config.get_bool("yes"));
    EXPECT_FALSE(config.get_bool("caps"));

    // Looking up a missing key inserts it with an empty value. Each getter uses its own key, so
    // that each one's insertion is seen separately by the at calls, which throw if the key is
    // absent.
    EXPECT_EQ(config.get_int("missing"), 0);
    EXPECT_FALSE(config.get_bool("missing2"));
    const auto all = entries(config);
    EXPECT_EQ(all.at("missing"), "");
    EXPECT_EQ(all.at("missing2"), "");

    config.unset("word");
    config.unset("never");
    EXPECT_EQ(entries(config).count("word"), 0u);

    Config copy(config);
    EXPECT_EQ(entries(copy), entries(config));
}
