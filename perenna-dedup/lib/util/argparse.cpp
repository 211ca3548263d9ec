/*
 * Parses a command line against option definitions, with optional subcommands, and prints usage
 * and help from the same definitions. ArgumentParser::parse takes the tokens in a fixed order:
 * main options, a subcommand name, that subcommand's options, positional arguments, and last a
 * check of counts and required options. The steps share input_args and current_index, so each
 * starts where the one before stopped. Option values are stored in Argument under the definition's
 * name, not under the text typed. A failed parse returns -1 and leaves a message in the error
 * stream.
 */
#include "zelmdedup-engine/util/argparse.h"

#include <ctime>
#include <limits>

namespace {

constexpr int CopyrightFirstYear = 2015;

// Compares fixed ranges so that the result does not depend on the locale, as it would with
// std::isalnum.
bool isAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

ArgumentDef::ArgumentDef()
{
    clear();
}

ArgumentDef::ArgumentDef(const std::string& name, char shortName, const std::string& longName, int argumentCount,
                         const std::string& description)
{
    // Sets the defaults first: the name setters ignore values they do not accept, and such a field
    // then stays empty.
    clear();
    setName(name);
    setShortName(shortName);
    setLongName(longName);
    setArgumentCount(argumentCount);
    setDescription(description);
}

// Any character other than an ASCII letter or digit is ignored and the earlier value kept, so '\0'
// can be passed for an option without a short name.
void ArgumentDef::setShortName(char c)
{
    if (isAsciiAlnum(c)) {
        short_name.assign(1, c);
    }
}

// Expects the name without dashes: "output" is taken, while "--output" is ignored and leaves the
// earlier value.
void ArgumentDef::setLongName(const std::string& longName)
{
    if (!longName.empty() && longName.front() != '-') {
        long_name = longName;
    }
}

void ArgumentDef::setDefault(const std::string& value)
{
    default_value = value;
}

void ArgumentDef::clear()
{
    long_name.clear();
    short_name.clear();
    name.clear();
    default_value.clear();
    description.clear();
    // A negative count means that the option takes any number of values.
    argument_count = -1;
    required = false;
}

// A definition needs a name to store its values under and at least one spelling to be found by.
// Since the setters drop bad spellings silently, this is where they come to light.
bool ArgumentDef::isValid() const
{
    return !name.empty() && (!long_name.empty() || !short_name.empty());
}

// Gives "-o, --output" with both spellings, or just "-o" or "--output" with one. Expects a valid
// definition.
std::string ArgumentDef::namePart() const
{
    if (long_name.empty()) {
        return "-" + short_name;
    }
    if (short_name.empty()) {
        return "--" + long_name;
    }
    return "-" + short_name + ", --" + long_name;
}

// Square brackets mark an option that may be left out, as in "[-o, --output]".
std::string ArgumentDef::toUsage() const
{
    return required ? namePart() : "[" + namePart() + "]";
}

std::string ArgumentDef::toHelp() const
{
    return namePart() + "\t" + description;
}

// Virtual so that a copy made through a base reference keeps the derived class and its validate().
std::unique_ptr<ArgumentDef> ArgumentDef::clone() const
{
    return std::make_unique<ArgumentDef>(*this);
}

// Accepts any value; derived classes override it to narrow the choice.
bool ArgumentDef::validate(const std::string&) const
{
    return true;
}

ChoiceArgumentDef::ChoiceArgumentDef()
{
    ChoiceArgumentDef::clear();
}

void ChoiceArgumentDef::addChoice(const std::string& value)
{
    choices.insert(value);
}

bool ChoiceArgumentDef::isValidChoice(const std::string& value) const
{
    return choices.count(value) != 0;
}

void ChoiceArgumentDef::setDefault(const std::string& value)
{
    // The default becomes a permitted choice as well, so giving it explicitly passes validate().
    addChoice(value);
    ArgumentDef::setDefault(value);
}

void ChoiceArgumentDef::clear()
{
    ArgumentDef::clear();
    // Overrides the unlimited count that the base version has just set: a choice takes exactly one
    // value unless changed later.
    argument_count = 1;
    choices.clear();
}

std::unique_ptr<ArgumentDef> ChoiceArgumentDef::clone() const
{
    return std::make_unique<ChoiceArgumentDef>(*this);
}

bool ChoiceArgumentDef::validate(const std::string& value) const
{
    return isValidChoice(value);
}

SubParser::SubParser()
{
    clear();
}

// Copying is written out because definitions holds owning pointers; each definition is cloned, so
// the two parsers share nothing.
SubParser::SubParser(const SubParser& other)
{
    copy(other);
}

SubParser& SubParser::operator=(const SubParser& other)
{
    if (this != &other) {
        copy(other);
    }
    return *this;
}

void SubParser::clear()
{
    definitions.clear();
    name.clear();
    description.clear();
    help_msg.clear();
    // A negative count switches off the check of positional arguments in validateResult.
    positional_count = -1;
    positional_name.clear();
    // The help option is kept apart from definitions, so it is recognised and printed without
    // being added, and validateDefinitions does not look at it.
    help_def = ArgumentDef("help", 'h', "help", -1, "Show this help message");
}

void SubParser::copy(const SubParser& other)
{
    // Also gives the copy the standard help option, which is not taken from other.
    clear();
    for (const auto& def : other.definitions) {
        definitions.push_back(def->clone());
    }
    name = other.name;
    description = other.description;
    help_msg = other.help_msg;
    positional_count = other.positional_count;
    positional_name = other.positional_name;
}

// Stores a clone, so the caller's object need not outlive the call. An invalid definition gives -1
// and is not stored.
int SubParser::addArgumentDef(const ArgumentDef& def)
{
    if (!def.isValid()) {
        return -1;
    }
    definitions.push_back(def.clone());
    return 0;
}

// Decides whether a token is an option or a value. "-a", "-5" and "--name" are options; "-", "--"
// and "---x" are not. A negative number is therefore not accepted as a value in a token of its
// own, but "--level=-5" works.
bool SubParser::matchArgumentPrefix(const std::string& token) const
{
    return token.size() >= 2 && token[0] == '-' && (token[1] != '-' || (token.size() > 2 && token[2] != '-'));
}

// Finds the definition for a token that passed matchArgumentPrefix, and puts text behind "=" into
// immediate. "--level=3" looks up "level" and yields "3". A short option has no such form: "-l3"
// is looked up as "l3". The pointer returned belongs to this SubParser.
const ArgumentDef* SubParser::findArgumentDef(const std::string& token, std::string& immediate) const
{
    if (token.size() < 2) {
        return nullptr;
    }
    std::string shortKey;
    std::string longKey;
    if (token[1] == '-') {
        const size_t equals = token.find('=', 2);
        if (equals == std::string::npos) {
            longKey = token.substr(2);
        } else {
            longKey = token.substr(2, equals - 2);
            // For "--level=" this is empty, and parseOptions then treats the token like a plain
            // "--level" and reads values from the tokens that follow.
            immediate = token.substr(equals + 1);
        }
    } else {
        shortKey = token.substr(1);
    }
    // Catches a token such as "--=3", which has a value but no name.
    if (shortKey.empty() && longKey.empty()) {
        return nullptr;
    }
    const auto matches = [&](const ArgumentDef& def) {
        // One of the two keys is empty here; without the tests for an empty name it would match
        // any definition lacking that spelling.
        return (!def.short_name.empty() && def.short_name == shortKey) ||
               (!def.long_name.empty() && def.long_name == longKey);
    };
    for (const auto& def : definitions) {
        if (matches(*def)) {
            return def.get();
        }
    }
    // Tried last, so a definition that uses "h" or "help" itself takes precedence.
    return matches(help_def) ? &help_def : nullptr;
}

void SubParser::printUsageLine(const std::string& program_name, std::ostream& os) const
{
    os << "Usage: " << program_name << " ";
    if (!name.empty()) {
        os << name << " ";
    }
    for (const auto& def : definitions) {
        os << def->toUsage() << " ";
    }
    os << help_def.toUsage() << " ";
    // Only a fixed positive count is shown; with the default of -1 positional arguments are
    // accepted but not mentioned.
    if (positional_count > 0) {
        os << "<" << (positional_name.empty() ? "arguments" : positional_name) << ">"
           << " ";
    }
    os << std::endl;
}

void SubParser::printDescriptionLine(std::ostream& os) const
{
    if (!description.empty()) {
        os << description << std::endl;
    }
}

void SubParser::printRequiredArgumentHelp(std::ostream& os) const
{
    os << "Required arguments: " << std::endl;
    for (const auto& def : definitions) {
        if (def->required) {
            os << "    " << def->toHelp() << std::endl;
        }
    }
    os << std::endl;
}

void SubParser::printOptionalArgumentHelp(std::ostream& os) const
{
    os << "Optional arguments: " << std::endl;
    for (const auto& def : definitions) {
        if (!def->required) {
            os << "    " << def->toHelp() << std::endl;
        }
    }
    os << "    " << help_def.toHelp() << std::endl;
    os << std::endl;
}

void SubParser::printHelp(const std::string& program_name, std::ostream& os) const
{
    // A help text that was set replaces the whole generated page, including the usage line.
    if (!help_msg.empty()) {
        os << help_msg;
    } else {
        printUsageLine(program_name, os);
        printDescriptionLine(os);
        os << std::endl;
        printRequiredArgumentHelp(os);
        printOptionalArgumentHelp(os);
    }
    os << std::endl;
}

// An option that was not given yields an empty list, the same as one given without values. The
// reference is valid only as long as this Argument is left unchanged.
const std::vector<std::string>& Argument::getOptional(const std::string& name) const
{
    const auto found = optional_arg.find(name);
    return found == optional_arg.end() ? empty_vector : found->second;
}

void Argument::clear()
{
    positional_arg.clear();
    optional_arg.clear();
    command_name.clear();
}

ArgumentParser::ArgumentParser()
{
    clear();
}

void ArgumentParser::clear()
{
    main_parser.clear();
    program_name = "PROGRAM";
    clearParserState();
    drainError();
}

void ArgumentParser::clearParserState()
{
    input_args.clear();
    current_index = 0;
    // Points into subparsers while a parse runs, so it is reset before each one.
    active_parser = nullptr;
}

// The text stays: getLastErrorMessage reports everything written so far.
void ArgumentParser::drainError()
{
    // Skipping to the end sets the stream's end-of-file flag, and a stream in that state takes no
    // further output; clear() below makes it writable again.
    error.ignore(std::numeric_limits<std::streamsize>::max());
    error.clear();
}

// The copy keeps the definition's class, so a choice option added this way still checks its values.
int ArgumentParser::addWithRequired(const ArgumentDef& def, bool isRequired)
{
    // The required flag is set on a copy so that the caller's definition stays as it was.
    const std::unique_ptr<ArgumentDef> copy = def.clone();
    copy->setRequired(isRequired);
    return main_parser.addArgumentDef(*copy);
}

int ArgumentParser::addRequired(const ArgumentDef& def)
{
    return addWithRequired(def, true);
}

int ArgumentParser::addOptional(const ArgumentDef& def)
{
    return addWithRequired(def, false);
}

int ArgumentParser::addSubParser(const SubParser& subparser)
{
    subparsers.push_back(subparser);
    return 0;
}

void ArgumentParser::init(const std::vector<std::string>& args, Argument& result)
{
    clearParserState();
    input_args = args;
    current_index = 0;
    drainError();
    // Allows one Argument to be reused without keeping values of an earlier parse.
    result.clear();
}

int ArgumentParser::parse(int argc, const char** argv, Argument& result)
{
    std::vector<std::string> args;
    // Starts at 1 because argv[0] is the program itself; it is not used as program_name.
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return parse(args, result);
}

// With "-v build --out a b", where -v takes no value and --out takes one, -v is read first, build
// is chosen as subcommand, --out takes a, and b becomes positional. If -v had no limit, it would
// take build as its value and no subcommand would be chosen.
int ArgumentParser::parse(const std::vector<std::string>& args, Argument& result)
{
    init(args, result);
    if (parseOptions(main_parser, result) != 0) {
        return -1;
    }
    // Only the first token behind the main options can name a subcommand. If none matches, the
    // token stays in place and becomes a positional argument.
    if (current_index < input_args.size()) {
        for (const SubParser& subparser : subparsers) {
            if (subparser.name == input_args[current_index]) {
                active_parser = &subparser;
                result.command_name = subparser.name;
                ++current_index;
                break;
            }
        }
    }
    // Only the subcommand's own definitions and its help option are searched from here on, so a
    // main option placed behind the name is rejected unless the subcommand defines it too.
    if (active_parser != nullptr && parseOptions(*active_parser, result) != 0) {
        return -1;
    }
    if (parsePositionalArguments(result) != 0) {
        return -1;
    }
    return validateResult(result);
}

// Consumes options up to the first token that does not look like one, which is left for the next
// step of parse().
int ArgumentParser::parseOptions(const SubParser& subparser, Argument& result)
{
    while (current_index < input_args.size() && subparser.matchArgumentPrefix(input_args[current_index])) {
        const std::string& token = input_args[current_index];
        std::string immediate;
        const ArgumentDef* def = subparser.findArgumentDef(token, immediate);
        if (def == nullptr) {
            error << "Argument '" << token << "': "
                  << "'" << token << "' is not a valid argument" << std::endl;
            return -1;
        }
        // Moved on before parseArgumentDef, which expects the index at the first possible value.
        ++current_index;
        if (immediate.empty()) {
            if (parseArgumentDef(*def, result) != 0) {
                return -1;
            }
            continue;
        }
        if (!def->validate(immediate)) {
            error << "Argument '" << def->name << "': "
                  << "'" << immediate << "' is not a valid argument" << std::endl;
            return -1;
        }
        // The "=" form adds exactly one value and does not read on. Repeating it is how a count of
        // two is reached: "--p=1 --p=2" stores both. A wrong total is noticed in
        // validateDefinitions.
        result.optional_arg[def->name].push_back(immediate);
    }
    return 0;
}

// Collects the values behind an option until the next option, the limit or the end. A limit of 2
// takes a and b from "a b c" and leaves c. Too few values are no error yet; validateDefinitions
// reports them.
int ArgumentParser::parseArgumentDef(const ArgumentDef& def, Argument& result)
{
    const bool hasLimit = def.argument_count >= 0;
    const size_t limit = hasLimit ? static_cast<size_t>(def.argument_count) : 0;
    auto entry = result.optional_arg.find(def.name);
    if (entry == result.optional_arg.end()) {
        // The entry is made even if no value follows, because its presence is what marks the
        // option as given.
        entry = result.optional_arg.emplace(def.name, std::vector<std::string>()).first;
    } else if (hasLimit && entry->second.size() >= limit) {
        error << "Argument '" << def.name << "': "
              << "Expect " << def.argument_count << " argument(s)" << std::endl;
        return -1;
    }
    std::vector<std::string>& values = entry->second;
    while (current_index < input_args.size()) {
        const std::string& token = input_args[current_index];
        if (main_parser.matchArgumentPrefix(token) || (hasLimit && values.size() >= limit)) {
            break;
        }
        if (!def.validate(token)) {
            error << "Argument '" << def.name << "': "
                  << "'" << token << "' is not a valid argument" << std::endl;
            return -1;
        }
        values.push_back(token);
        ++current_index;
    }
    return 0;
}

// Takes everything that remains. Options must come before the positional arguments, so "src -v"
// fails at -v.
int ArgumentParser::parsePositionalArguments(Argument& result)
{
    for (; current_index < input_args.size(); ++current_index) {
        const std::string& token = input_args[current_index];
        if (main_parser.matchArgumentPrefix(token)) {
            error << "Global: "
                  << "'" << token << "' is not a valid positional argument";
            return -1;
        }
        result.positional_arg.push_back(token);
    }
    return 0;
}

// Checks one parser's definitions after all tokens are read. Asking for help does not lift the
// check: with --help alone and a required option missing, parse returns -1, although result
// already holds the help entry.
int ArgumentParser::validateDefinitions(const SubParser& subparser, const Argument& result)
{
    for (const auto& def : subparser.definitions) {
        const auto entry = result.optional_arg.find(def->name);
        if (entry == result.optional_arg.end()) {
            if (def->required) {
                error << "Argument '" << def->name << "': "
                      << "Required argument";
                return -1;
            }
            continue;
        }
        // Requires the exact number, so an option with a count of 2 and one value fails here; a
        // negative count accepts any number, including none.
        if (def->argument_count >= 0 && entry->second.size() != static_cast<size_t>(def->argument_count)) {
            error << "Argument '" << def->name << "': "
                  << "Expect " << def->argument_count << " arguments, "
                  << "but threre are " << entry->second.size();
            return -1;
        }
    }
    return 0;
}

int ArgumentParser::validateResult(const Argument& result)
{
    if (validateDefinitions(main_parser, result) != 0) {
        return -1;
    }
    if (active_parser != nullptr && validateDefinitions(*active_parser, result) != 0) {
        return -1;
    }
    // The subcommand's rule replaces that of the main parser; the two are not combined.
    const SubParser& positionalRule = active_parser != nullptr ? *active_parser : main_parser;
    const int expected = positionalRule.positional_count;
    // The sign is tested first, since a negative count cast to size_t would become a huge number.
    if (expected >= 0 && static_cast<size_t>(expected) != result.positional_arg.size()) {
        error << "Global: "
              << "Expect " << expected << " remainders, "
              << "but threre are " << result.positional_arg.size();
        return -1;
    }
    return 0;
}

void ArgumentParser::printCopyright(std::ostream& os) const
{
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // tm_year counts from 1900, so a value of 100 stands for the year 2000.
    os << "Copyright (c) " << CopyrightFirstYear << "-" << (local.tm_year + 1900)
       << " Zelmora Inc. All rights reserved." << std::endl;
}

// Prints the page of the named subcommand, or the main page when the name matches none, which also
// covers a call without a subcommand.
void ArgumentParser::printHelp(const std::string& command, std::ostream& os) const
{
    printCopyright(os);
    os << std::endl;
    for (const SubParser& subparser : subparsers) {
        if (subparser.name == command) {
            subparser.printHelp(program_name, os);
            return;
        }
    }
    main_parser.printHelp(program_name, os);
}
