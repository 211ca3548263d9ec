/*
 * Checks the command line parser: how definitions become usage and help text, and how arguments
 * become options, positionals and a command name in an Argument. The fixture builds one parser
 * with main options and a "check" sub-command, and the table-driven tests run many inputs through
 * it. Options before the command name belong to the main parser, those after it to the
 * sub-command. A parse returns 0 or -1, and the parser object gathers error text across calls, so
 * a test that reuses it must look at the newly added part.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zelmdedup-engine/util/argparse.h"

namespace {

using Values = std::map<std::string, std::vector<std::string>>;

ArgumentDef required(ArgumentDef def)
{
    def.setRequired(true);
    return def;
}

// The name is the key for looking up the result, while the long name is what the user types after
// the two dashes.
ChoiceArgumentDef modeOption()
{
    ChoiceArgumentDef mode;
    mode.setName("mode");
    mode.setLongName("mode");
    mode.setDescription("Mode");
    mode.addChoice("fast");
    mode.addChoice("safe");
    return mode;
}

// tool [-r, --root_path] [--mode fast|safe] [-v] [-f, --files ...] [check -l, --level <target>]
class ArgParseTest : public ::testing::Test {
protected:
    ArgParseTest()
    {
        parser.setProgramName("tool");
        parser.setDescription("Manage things");
        // The number is the count of values the option takes: 1 for exactly one, 0 for a plain
        // flag, and -1 for as many as follow up to the next option.
        parser.addOptional(ArgumentDef("root_path", 'r', "root_path", 1, "Repository root"));
        parser.addArgumentDef(modeOption());
        parser.addOptional(ArgumentDef("verbose", 'v', "", 0, "Verbose"));
        parser.addOptional(ArgumentDef("files", 'f', "files", -1, "Files"));
        SubParser check;
        check.setName("check");
        check.setDescription("Check one target");
        check.addArgumentDef(required(ArgumentDef("level", 'l', "level", 1, "Level")));
        check.setPositionalCount(1);
        check.setPositionalName("target");
        parser.addSubParser(check);
    }

    ArgumentParser parser;
};

std::string currentYear()
{
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    return std::to_string(local.tm_year + 1900);
}

} // namespace

TEST_F(ArgParseTest, ParsesOptionsSubCommandsAndPositionals)
{
    // Expected outcome of one parse. An option listed with no values must still count as set, and
    // an option that is not listed must be unset, even when the parse fails.
    struct Case {
        std::vector<std::string> args;
        int rc;
        Values options;
        std::vector<std::string> positional;
        std::string command;
        std::string error;
    };
    // Values after "=" are stored first and counted at the end, so two --root_path= arguments
    // leave both values, while a second -r is refused on arrival and leaves "/a". With "--mode
    // slow" the option is already set when its value is refused; with "--mode=slow" it is not.
    // "--mode=" takes its value from the next argument. Short flags cannot be joined, so -vf is
    // unknown. Once a positional has been seen, an option is an error, and "check -r" fails
    // because the sub-command does not know the main parser's options.
    const std::vector<Case> cases = {
        {{}, 0, {}, {}, "", ""},
        {{"-v", "-f", "a", "b", "-r", "/x", "pos"},
         0,
         {{"verbose", {}}, {"files", {"a", "b"}}, {"root_path", {"/x"}}},
         {"pos"},
         "",
         ""},
        {{"--root_path=/a", "--root_path=/b"},
         -1,
         {{"root_path", {"/a", "/b"}}},
         {},
         "",
         "Argument 'root_path': Expect 1 arguments, but threre are 2"},
        {{"-r", "/a", "-r", "/b"}, -1, {{"root_path", {"/a"}}}, {}, "", "Argument 'root_path': Expect 1 argument(s)\n"},
        {{"-r"}, -1, {{"root_path", {}}}, {}, "", "Argument 'root_path': Expect 1 arguments, but threre are 0"},
        {{"-v", "-v"}, -1, {{"verbose", {}}}, {}, "", "Argument 'verbose': Expect 0 argument(s)\n"},
        {{"--mode", "slow"}, -1, {{"mode", {}}}, {}, "", "Argument 'mode': 'slow' is not a valid argument\n"},
        {{"--mode=slow"}, -1, {}, {}, "", "Argument 'mode': 'slow' is not a valid argument\n"},
        {{"--mode=fast"}, 0, {{"mode", {"fast"}}}, {}, "", ""},
        {{"--mode=", "safe"}, 0, {{"mode", {"safe"}}}, {}, "", ""},
        {{"-", "--", "---x"}, 0, {}, {"-", "--", "---x"}, "", ""},
        {{"-5"}, -1, {}, {}, "", "Argument '-5': '-5' is not a valid argument\n"},
        {{"-vf"}, -1, {}, {}, "", "Argument '-vf': '-vf' is not a valid argument\n"},
        {{"-r", "/a", "--unknown=3"},
         -1,
         {{"root_path", {"/a"}}},
         {},
         "",
         "Argument '--unknown=3': '--unknown=3' is not a valid argument\n"},
        {{"-h", "a", "b"}, 0, {{"help", {"a", "b"}}}, {}, "", ""},
        {{"--help"}, 0, {{"help", {}}}, {}, "", ""},
        {{"x", "-v"}, -1, {}, {"x"}, "", "Global: '-v' is not a valid positional argument"},
        {{"-r", "/a", "check", "-l", "3", "target"},
         0,
         {{"root_path", {"/a"}}, {"level", {"3"}}},
         {"target"},
         "check",
         ""},
        {{"check", "target"}, -1, {}, {"target"}, "check", "Argument 'level': Required argument"},
        {{"check", "-l", "3"}, -1, {{"level", {"3"}}}, {}, "check", "Global: Expect 1 remainders, but threre are 0"},
        {{"check", "-r", "/a"}, -1, {}, {}, "check", "Argument '-r': '-r' is not a valid argument\n"},
        {{"-v", "other"}, 0, {{"verbose", {}}}, {"other"}, "", ""},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& arg : c.args) {
            joined += "[" + arg + "]";
        }
        SCOPED_TRACE(joined);
        Argument result;
        // Earlier cases have left their messages in the shared parser, so only the text behind
        // this length belongs to the current one.
        const size_t errorsBefore = parser.getLastErrorMessage().size();
        EXPECT_EQ(parser.parse(c.args, result), c.rc);
        EXPECT_EQ(parser.getLastErrorMessage().substr(errorsBefore), c.error);
        for (const auto& [name, values] : c.options) {
            EXPECT_TRUE(result.isSet(name)) << name;
            EXPECT_EQ(result.getOptional(name), values) << name;
        }
        // Going through the known names also catches an option that was set without being
        // expected.
        for (const std::string name : {"root_path", "mode", "verbose", "files", "help", "level"}) {
            EXPECT_EQ(result.isSet(name), c.options.count(name) == 1) << name;
        }
        EXPECT_EQ(result.getPositional(), c.positional);
        EXPECT_EQ(result.getCommandName(), c.command);
    }
}

TEST_F(ArgParseTest, ErrorTextCollectsEveryFailedParse)
{
    Argument result;
    EXPECT_EQ(parser.parse({"-x"}, result), -1);
    EXPECT_EQ(parser.parse({"-r", "/a"}, result), 0);
    EXPECT_EQ(parser.parse({"check"}, result), -1);
    // The successful parse in between neither adds to the text nor clears it. The messages are
    // joined without a separator; the line break here is part of the first one.
    EXPECT_EQ(parser.getLastErrorMessage(),
              "Argument '-x': '-x' is not a valid argument\nArgument 'level': Required argument");
    EXPECT_EQ(result.getCommandName(), "check");
}

TEST_F(ArgParseTest, ArgvFormSkipsTheProgramName)
{
    const char* argv[] = {"/usr/bin/tool", "-r", "/data", "rest"};
    Argument result;
    ASSERT_EQ(parser.parse(4, argv, result), 0);
    EXPECT_EQ(result.getOptional("root_path"), std::vector<std::string>{"/data"});
    EXPECT_EQ(result.getPositional(), std::vector<std::string>{"rest"});
    // Asking for an option that was not given yields an empty list, not an error.
    EXPECT_TRUE(result.getOptional("files").empty());
}

TEST(ArgParseDefinitionTest, NamesAreFilteredAndInvalidDefinitionsRefused)
{
    struct Case {
        char shortName;
        std::string longName;
        std::string usage;
        int added;
    };
    // A character that cannot serve as a name is dropped, and the definition stays valid while one
    // name is left. With '7' and "-seven" the long name goes and [-7] remains; with '-' and
    // "--long" both go, so adding returns -1.
    const std::vector<Case> cases = {
        {'x', "extra", "[-x, --extra]", 0}, {'Z', "", "[-Z]", 0}, {'7', "-seven", "[-7]", 0},
        {'-', "long", "[--long]", 0},       {'?', "", "", -1},    {'-', "--long", "", -1},
    };
    for (const Case& c : cases) {
        const ArgumentDef def("name", c.shortName, c.longName, 1, "text");
        SubParser subparser;
        EXPECT_EQ(subparser.addArgumentDef(def), c.added) << c.shortName << c.longName;
        EXPECT_EQ(def.isValid(), c.added == 0);
        if (c.added == 0) {
            EXPECT_EQ(def.toUsage(), c.usage);
        }
    }
    ArgumentParser parser;
    EXPECT_EQ(parser.addRequired(ArgumentDef("", 'a', "all", 0, "")), -1);
    EXPECT_EQ(parser.addOptional(ArgumentDef("all", '%', "", 0, "")), -1);
}

TEST(ArgParseDefinitionTest, UsageAndHelpTexts)
{
    ArgumentDef both("root", 'r', "root", 1, "Repository root");
    EXPECT_EQ(both.toUsage(), "[-r, --root]");
    EXPECT_EQ(both.toHelp(), "-r, --root\tRepository root");
    both.setRequired(true);
    EXPECT_TRUE(both.isRequired());
    // The brackets mark an optional argument, so they vanish once it is required.
    EXPECT_EQ(both.toUsage(), "-r, --root");
    EXPECT_EQ(ArgumentDef("v", 'v', "", 0, "Verbose").toHelp(), "-v\tVerbose");
    EXPECT_EQ(ArgumentDef("l", '\0', "long", 0, "").toHelp(), "--long\t");
}

TEST(ArgParseDefinitionTest, ChoicesAreCheckedWhateverTheWayTheyAreAdded)
{
    ChoiceArgumentDef mode = modeOption();
    // The default becomes a valid choice although addChoice was never called for it. Matching is
    // case-sensitive, as "Fast" shows.
    mode.setDefault("auto");
    EXPECT_TRUE(mode.isValidChoice("auto"));
    EXPECT_FALSE(mode.isValidChoice("Fast"));
    for (const bool asRequired : {true, false}) {
        ArgumentParser parser;
        EXPECT_EQ(asRequired ? parser.addRequired(mode) : parser.addOptional(mode), 0);
        Argument result;
        EXPECT_EQ(parser.parse({"--mode", "slow"}, result), -1);
        EXPECT_EQ(parser.parse({"--mode", "auto"}, result), 0);
        // A default does not stand in for a required option that is missing. The value "auto" left
        // in result by the parse before does not count either: each parse is judged on its own
        // arguments.
        EXPECT_EQ(parser.parse({}, result), asRequired ? -1 : 0);
    }
    // Clearing removes the choices and also the names, which makes the definition itself invalid.
    mode.clear();
    EXPECT_FALSE(mode.isValidChoice("fast"));
    EXPECT_FALSE(mode.isValid());
}

TEST_F(ArgParseTest, HelpOfTheMainParserAndOfASubCommand)
{
    // The year range ends in the current year, so the expected text has to be built at run time.
    const std::string copyright = "Copyright (c) 2015-" + currentYear() + " Zelmora Inc. All rights reserved.\n\n";
    const std::string mainHelp = "Usage: tool [-r, --root_path] [--mode] [-v] [-f, --files] [-h, --help] \n"
                                 "Manage things\n"
                                 "\n"
                                 "Required arguments: \n"
                                 "\n"
                                 "Optional arguments: \n"
                                 "    -r, --root_path\tRepository root\n"
                                 "    --mode\tMode\n"
                                 "    -v\tVerbose\n"
                                 "    -f, --files\tFiles\n"
                                 "    -h, --help\tShow this help message\n"
                                 "\n"
                                 "\n";
    const std::string checkHelp = "Usage: tool check -l, --level [-h, --help] <target> \n"
                                  "Check one target\n"
                                  "\n"
                                  "Required arguments: \n"
                                  "    -l, --level\tLevel\n"
                                  "\n"
                                  "Optional arguments: \n"
                                  "    -h, --help\tShow this help message\n"
                                  "\n"
                                  "\n";
    // A command name that matches no sub-command, including one that differs only in case, gets
    // the main help.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", mainHelp}, {"check", checkHelp}, {"nosuch", mainHelp}, {"Check", mainHelp}};
    for (const auto& [command, help] : cases) {
        std::ostringstream out;
        parser.printHelp(command, out);
        EXPECT_EQ(out.str(), copyright + help) << command;
    }
}

TEST(ArgParseDefinitionTest, FixedHelpTextReplacesTheGeneratedOne)
{
    SubParser subparser;
    subparser.setName("run");
    subparser.setHelp("run: does it all");
    // No positional name is set, so the usage line below shows the general label <arguments>, once
    // for both positionals.
    subparser.setPositionalCount(2);
    std::ostringstream fixed;
    subparser.printHelp("tool", fixed);
    EXPECT_EQ(fixed.str(), "run: does it all\n");
    subparser.setHelp("");
    std::ostringstream usage;
    subparser.printUsageLine("tool", usage);
    EXPECT_EQ(usage.str(), "Usage: tool run [-h, --help] <arguments> \n");
}
