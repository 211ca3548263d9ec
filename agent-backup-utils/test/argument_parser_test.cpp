/*
 * Checks the argument parser through its public interface: parsing tokens, refusing bad
 * definitions, sub-commands, help text and clearing. A table of token lists runs against the
 * parser built by toolParser(), and each row states either the options and positionals that must
 * result or the exact error text. The remaining tests build their own parsers where the table's
 * shape does not fit. Error and help strings are compared literally, so a change of wording,
 * spacing or line ends in the parser shows up here.
 */
#include <agent-backup-utils/utils/argument-parser.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

using agentbackuputils::Argument;
using agentbackuputils::ArgumentDef;
using agentbackuputils::ArgumentParser;
using agentbackuputils::ChoiceArgumentDef;
using agentbackuputils::SubParser;

namespace {

// The snapshot tool's shape: a required one-value "action" and an optional one-value "log-path".
ArgumentParser toolParser(int positional_count = -1)
{
    ArgumentParser parser;
    ArgumentDef action("action", 'a', "action", 1, "Action to run");
    action.setRequired(true);
    // EXPECT is used because the fatal ASSERT macros only compile in functions returning void, and
    // this one returns the parser.
    EXPECT_EQ(parser.addArgumentDef(action), 0);
    EXPECT_EQ(parser.addArgumentDef(ArgumentDef("log-path", 'l', "log-path", 1, "Log file")), 0);
    ChoiceArgumentDef mode("mode", 'm', "mode", "Backup mode");
    mode.addChoice("full");
    mode.addChoice("incr");
    EXPECT_EQ(parser.addArgumentDef(mode), 0);
    // With -1 the number of positionals is not checked; 0 or more demands exactly that many. The
    // table's "TooMany" and "TooFew" rows pass the same tokens with 0 and 2.
    parser.setPositionalCount(positional_count);
    parser.setProgramName("Snapshot-Info");
    return parser;
}

// One row of the table: the tokens without a program name, the parser's positional setting and the
// expected outcome. When result is not 0, only result and error are compared, so such rows leave
// options and positionals empty.
struct ParseCase {
    // Used as the suffix of the generated test's name, so it has to be unique in the table and
    // made of letters and digits.
    std::string label;
    std::vector<std::string> tokens;
    int positional_count;
    int result;
    std::string error;
    // Must list every option that ends up set, with its values in order; an option given without
    // values is listed with an empty vector.
    std::map<std::string, std::vector<std::string>> options;
    std::vector<std::string> positionals;
};

class ArgumentParserParse : public testing::TestWithParam<ParseCase> {};

TEST_P(ArgumentParserParse, GivesValuesOrTheExactError)
{
    const ParseCase& c = GetParam();
    ArgumentParser parser = toolParser(c.positional_count);
    Argument result;
    // ASSERT stops the row here, because the values in result mean nothing if the return code is
    // already wrong.
    ASSERT_EQ(parser.parse(c.tokens, result), c.result) << parser.getLastErrorMessage();
    // Runs for successful rows too, where the expected text is empty, so a successful parse must
    // not leave a message behind.
    EXPECT_EQ(parser.getLastErrorMessage(), c.error);
    if (c.result != 0) {
        return;
    }
    for (const auto& [name, values] : c.options) {
        EXPECT_TRUE(result.isSet(name)) << name;
        EXPECT_EQ(result.getOptional(name), values) << name;
    }
    // The loop above proves that the listed options are set; this one also proves that the
    // parser's other options are not, so a stray option fails the row.
    for (const char* name : {"action", "log-path", "mode", "help"}) {
        EXPECT_EQ(result.isSet(name), c.options.count(name) == 1) << name;
    }
    EXPECT_EQ(result.getPositional(), c.positionals);
}

// Several rows pin down behaviour that is easy to change by accident. "--action=" followed by "x"
// takes the next token as its value. Giving "-a" twice fails while the second one is read, with a
// message ending in a newline, whereas two "--action=" values are counted at the end and reported
// in other words. Help collects following words but stops at an option, so "--help -a x" still
// sets action. Once a positional has been read, a later option is refused. "--" and "---y" are
// ordinary words.
INSTANTIATE_TEST_SUITE_P(
    Tokens, ArgumentParserParse,
    testing::Values(
        ParseCase{"ShortAndLong",
                  {"--action", "x", "-l", "/tmp"},
                  -1,
                  0,
                  "",
                  {{"action", {"x"}}, {"log-path", {"/tmp"}}},
                  {}},
        ParseCase{"ImmediateValue", {"--action=x"}, -1, 0, "", {{"action", {"x"}}}, {}},
        ParseCase{"EmptyImmediateTakesNextToken", {"--action=", "x"}, -1, 0, "", {{"action", {"x"}}}, {}},
        ParseCase{"ExtraWordIsPositional", {"-a", "x", "y"}, -1, 0, "", {{"action", {"x"}}}, {"y"}},
        ParseCase{
            "TooManyPositionals", {"-a", "x", "y"}, 0, -1, "Global: Expect 0 remainders, but threre are 1", {}, {}},
        ParseCase{
            "TooFewPositionals", {"-a", "x", "y"}, 2, -1, "Global: Expect 2 remainders, but threre are 1", {}, {}},
        ParseCase{
            "OptionGivenAgain", {"-a", "x", "-a", "y"}, -1, -1, "Argument 'action': Expect 1 argument(s)\n", {}, {}},
        ParseCase{"ImmediateValuesCountedAtTheEnd",
                  {"--action=x", "--action=y"},
                  -1,
                  -1,
                  "Argument 'action': Expect 1 arguments, but threre are 2",
                  {},
                  {}},
        ParseCase{
            "OptionWithoutValue", {"-a"}, -1, -1, "Argument 'action': Expect 1 arguments, but threre are 0", {}, {}},
        ParseCase{"RequiredMissing", {"-l", "/tmp"}, -1, -1, "Argument 'action': Required argument", {}, {}},
        ParseCase{"HelpAloneStillNeedsRequired", {"-h"}, -1, -1, "Argument 'action': Required argument", {}, {}},
        ParseCase{"HelpTakesEveryFollowingWord",
                  {"-a", "x", "-h", "p", "q"},
                  -1,
                  0,
                  "",
                  {{"action", {"x"}}, {"help", {"p", "q"}}},
                  {}},
        ParseCase{"LongHelp", {"--help", "-a", "x"}, -1, 0, "", {{"action", {"x"}}, {"help", {}}}, {}},
        ParseCase{"UnknownShortOption", {"-x"}, -1, -1, "Argument '-x': '-x' is not a valid argument\n", {}, {}},
        ParseCase{"ShortOptionsDoNotCombine",
                  {"-al", "x"},
                  -1,
                  -1,
                  "Argument '-al': '-al' is not a valid argument\n",
                  {},
                  {}},
        ParseCase{"LongNameIsNotAShortName",
                  {"-action", "x"},
                  -1,
                  -1,
                  "Argument '-action': '-action' is not a valid argument\n",
                  {},
                  {}},
        ParseCase{"NegativeNumberIsAnOption",
                  {"-a", "x", "-5"},
                  -1,
                  -1,
                  "Argument '-5': '-5' is not a valid argument\n",
                  {},
                  {}},
        ParseCase{"DoubleDashIsAValue", {"-a", "--"}, -1, 0, "", {{"action", {"--"}}}, {}},
        ParseCase{"DoubleDashIsAPositional", {"-a", "x", "--", "---y"}, -1, 0, "", {{"action", {"x"}}}, {"--", "---y"}},
        ParseCase{"OptionAmongPositionals",
                  {"-a", "x", "y", "-l", "/tmp"},
                  -1,
                  -1,
                  "Global: '-l' is not a valid positional argument",
                  {},
                  {}},
        ParseCase{"ChoiceRefused",
                  {"-a", "x", "--mode", "diff"},
                  -1,
                  -1,
                  "Argument 'mode': 'diff' is not a valid argument\n",
                  {},
                  {}},
        ParseCase{"ChoiceAccepted", {"-a", "x", "-m", "incr"}, -1, 0, "", {{"action", {"x"}}, {"mode", {"incr"}}}, {}},
        ParseCase{"ImmediateChoiceIsNotValidated",
                  {"-a", "x", "--mode=diff"},
                  -1,
                  0,
                  "",
                  {{"action", {"x"}}, {"mode", {"diff"}}},
                  {}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.label; });

TEST(ArgumentParser, ParsesTheArgumentVectorAfterTheProgramName)
{
    ArgumentParser parser = toolParser();
    std::string program = "snaptool";
    std::string a = "-a";
    std::string x = "run_snapshot";
    // argv needs writable char pointers, hence the named strings rather than literals. The count
    // of 3 leaves out the closing nullptr, and the program name must not turn up among the parsed
    // words.
    char* argv[] = {program.data(), a.data(), x.data(), nullptr};
    Argument result;
    ASSERT_EQ(parser.parse(3, argv, result), 0) << parser.getLastErrorMessage();
    EXPECT_EQ(result.getOptional("action"), std::vector<std::string>{"run_snapshot"});
    // An option that was not given yields an empty vector rather than an error.
    EXPECT_TRUE(result.getOptional("log-path").empty());
    EXPECT_EQ(agentbackuputils::collectArgs(3, argv), (std::vector<std::string>{"-a", "run_snapshot"}));
}

TEST(ArgumentParser, RefusesInvalidDefinitions)
{
    ArgumentDef def;
    def.setName("quiet");
    // Neither '?' nor a long name starting with a dash is accepted: both setters leave the name
    // empty, and a definition with no option name at all is invalid.
    def.setShortName('?');
    def.setLongName("-quiet");
    EXPECT_EQ(def.getShortName(), "");
    EXPECT_EQ(def.getLongName(), "");
    EXPECT_FALSE(def.isValid());

    ArgumentParser parser;
    EXPECT_EQ(parser.addArgumentDef(def), -1);
    // One usable option name is enough; the long name is still empty at this point.
    def.setShortName('q');
    EXPECT_EQ(parser.addArgumentDef(def), 0);
    // The definition's own name is required as well, even when both option names are good.
    EXPECT_EQ(parser.addArgumentDef(ArgumentDef("", 'v', "verbose", 0, "")), -1);
}

TEST(ArgumentParser, StoresCopiesOfTheDefinitions)
{
    ArgumentParser parser;
    {
        // The inner scope destroys mode before anything is parsed, so a parser that kept a pointer
        // to it would be reading a dead object.
        ChoiceArgumentDef mode("mode", 'm', "mode", "Mode");
        // Setting the default also makes "full" an accepted choice, since it is never passed to
        // addChoice and still parses below.
        mode.setDefault("full");
        ASSERT_EQ(parser.addArgumentDef(mode), 0);
        // Added after the parser took its copy, so "incr" must still be refused.
        mode.addChoice("incr");
    }
    Argument result;
    EXPECT_EQ(parser.parse({"-m", "full"}, result), 0) << parser.getLastErrorMessage();
    EXPECT_EQ(parser.parse({"-m", "incr"}, result), -1);
    EXPECT_EQ(parser.getLastErrorMessage(), "Argument 'mode': 'incr' is not a valid argument\n");
}

TEST(ArgumentParser, SubCommandHasItsOwnOptionsAndPositionals)
{
    ArgumentParser parser;
    parser.setProgramName("agentctl");
    ASSERT_EQ(parser.addArgumentDef(ArgumentDef("verbose", 'v', "verbose", 0, "Talk more")), 0);
    SubParser restore;
    restore.setName("restore");
    restore.setPositionalCount(1);
    ASSERT_EQ(restore.addArgumentDef(ArgumentDef("target", 't', "target", 1, "Where to")), 0);
    parser.addSubParser(restore);
    // Clearing the caller's object after registration shows that the parser works on its own copy
    // of the sub-command.
    restore.clear();

    Argument result;
    // Options before the command word belong to the global parser and those after it to the
    // sub-command; the results of both land in the same Argument.
    ASSERT_EQ(parser.parse({"-v", "restore", "-t", "/mnt", "file"}, result), 0) << parser.getLastErrorMessage();
    EXPECT_EQ(result.getCommandName(), "restore");
    EXPECT_TRUE(result.isSet("verbose"));
    EXPECT_EQ(result.getOptional("target"), std::vector<std::string>{"/mnt"});
    EXPECT_EQ(result.getPositional(), std::vector<std::string>{"file"});

    // The global "-v" is unknown once "restore" has been read, so the place of an option decides
    // which definitions apply.
    EXPECT_EQ(parser.parse({"restore", "-v", "file"}, result), -1);
    EXPECT_EQ(parser.getLastErrorMessage(), "Argument '-v': '-v' is not a valid argument\n");
    EXPECT_EQ(parser.parse({"restore", "-t", "/mnt"}, result), -1);
    EXPECT_EQ(parser.getLastErrorMessage(), "Global: Expect 1 remainders, but threre are 0");
    // The help option takes every following word, the positional included.
    EXPECT_EQ(parser.parse({"restore", "-h", "file"}, result), -1);
    EXPECT_EQ(parser.getLastErrorMessage(), "Global: Expect 1 remainders, but threre are 0");
}

// Returns the help text without its banner, which ends at the first empty line; the banner
// contains the current year and would break literal comparisons.
std::string helpOf(const ArgumentParser& parser, const std::string& command)
{
    std::ostringstream out;
    parser.printHelp(command, out);
    const std::string text = out.str();
    const auto banner_end = text.find("\n\n");
    EXPECT_NE(banner_end, std::string::npos);
    return text.substr(banner_end + 2);
}

TEST(ArgumentParser, HelpListsUsageRequiredAndOptionalArguments)
{
    ArgumentParser parser;
    ArgumentDef action("action", 'a', "action", 1, "Action to run");
    action.setRequired(true);
    parser.addArgumentDef(action);
    parser.addArgumentDef(ArgumentDef("log-path", 'l', "log-path", 1, "Log file"));
    parser.setProgramName("Snapshot-Info");
    EXPECT_EQ(helpOf(parser, ""), "Usage: Snapshot-Info -a, --action [-l, --log-path] [-h, --help] \n"
                                  "\n"
                                  "Required arguments: \n"
                                  "    -a, --action\tAction to run\n"
                                  "\n"
                                  "Optional arguments: \n"
                                  "    -l, --log-path\tLog file\n"
                                  "    -h, --help\tShow this help message\n"
                                  "\n"
                                  "\n");

    parser.setDescription("Takes snapshots.");
    parser.setPositionalCount(2);
    // A definition with just one option name shows that name alone: an empty long name gives [-P],
    // and a '\0' short name gives [--output-path].
    parser.addArgumentDef(ArgumentDef("path", 'P', "", 1, "Request"));
    parser.addArgumentDef(ArgumentDef("output-path", '\0', "output-path", 1, "Answer"));
    // An unknown command falls back to the global help.
    const std::string help = helpOf(parser, "no-such-command");
    // The inner find locates the first line end and the outer one the second, so this compares the
    // usage line and the description. No positional name was set, hence the "<arguments>"
    // placeholder.
    EXPECT_EQ(help.substr(0, help.find('\n', help.find('\n') + 1) + 1),
              "Usage: Snapshot-Info -a, --action [-l, --log-path] [-P] [--output-path] [-h, --help] <arguments> \n"
              "Takes snapshots.\n");

    SubParser sub;
    sub.setName("list");
    // A preset help text stands in for the generated one, and just a newline is added to it.
    sub.setHelp("list: prints every snapshot");
    parser.addSubParser(sub);
    EXPECT_EQ(helpOf(parser, "list"), "list: prints every snapshot\n");
}

TEST(ArgumentParser, HelpBannerEndsWithTheCurrentYear)
{
    ArgumentParser parser;
    std::ostringstream out;
    parser.printHelp("", out);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const std::string banner = out.str().substr(0, out.str().find('\n'));
    // tm_year counts from 1900. The dash before and the space after tie the match to the end of a
    // year range.
    EXPECT_NE(banner.find("-" + std::to_string(local.tm_year + 1900) + " "), std::string::npos) << banner;
    // helpOf() depends on this empty line to find where the banner stops.
    EXPECT_EQ(out.str().substr(banner.size(), 2), "\n\n");
}

TEST(ArgumentParser, ClearKeepsSubCommandsAndForgetsTheRest)
{
    ArgumentParser parser = toolParser();
    SubParser sub;
    sub.setName("list");
    parser.addSubParser(sub);
    parser.clear();
    Argument result;
    // Parsing "list" alone succeeds only because the required "action" was forgotten along with
    // the other definitions.
    EXPECT_EQ(parser.parse({"list"}, result), 0) << parser.getLastErrorMessage();
    EXPECT_EQ(result.getCommandName(), "list");
    EXPECT_EQ(parser.parse({"-a", "x"}, result), -1);
    // The program name is back to its placeholder, and the bracket right after it shows that an
    // optional argument now comes first, so "action" is gone from the usage line too.
    EXPECT_EQ(helpOf(parser, "").substr(0, 16), "Usage: PROGRAM [");
}

} // namespace
