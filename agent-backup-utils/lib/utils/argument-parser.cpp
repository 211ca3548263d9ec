/*
 * Parses a command line in one pass: main options, then an optional subcommand with its own
 * options, then positionals. parseOptions and consumeOption advance the shared current_index
 * through input_args and store values in the Argument; afterwards validate and validatePositionals
 * check required options and counts. Definitions must be added before parse. On bad input the
 * helpers return false through fail, parse returns -1 and getLastErrorMessage gives the reason.
 */
#include <agent-backup-utils/utils/argument-parser.h>

#include <ctime>

namespace agentbackuputils {

namespace {

int currentLocalYear()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_year counts from 1900, so 124 becomes 2024.
    return local.tm_year + 1900;
}

} // namespace

bool isOptionToken(const std::string& token)
{
    // "-v" and "-5" count as options, while a lone "-", "--" and "---x" do not, so those three are
    // taken as values or positionals.
    if (token.size() >= 2 && token[0] == '-' && token[1] != '-') {
        return true;
    }
    return token.size() >= 3 && token.compare(0, 2, "--") == 0 && token[2] != '-';
}

ArgumentParser::ArgumentParser() : program_name("PROGRAM") {}

int ArgumentParser::addArgumentDef(const ArgumentDef& def)
{
    return main_parser.addArgumentDef(def);
}

int ArgumentParser::addSubParser(const SubParser& parser)
{
    subparsers.push_back(parser);
    return 0;
}

void ArgumentParser::setDescription(const std::string& description)
{
    main_parser.setDescription(description);
}

void ArgumentParser::setHelp(const std::string& help)
{
    main_parser.setHelp(help);
}

void ArgumentParser::setPositionalCount(int count)
{
    main_parser.setPositionalCount(count);
}

void ArgumentParser::setProgramName(const std::string& name)
{
    program_name = name;
}

int ArgumentParser::parse(int argc, char** argv, Argument& result)
{
    return parse(collectArgs(argc, argv), result);
}

int ArgumentParser::parse(const std::vector<std::string>& args, Argument& result)
{
    // Each run starts from scratch, so one parser can be used again without errors or values of an
    // earlier run remaining.
    input_args = args;
    current_index = 0;
    active_parser = nullptr;
    error.clear();
    result.clear();

    if (!parseOptions(main_parser, result)) {
        return -1;
    }
    // The first token left over by the main options may name a subcommand; without a match it
    // stays unread and becomes the first positional.
    if (current_index < input_args.size()) {
        for (const SubParser& sub : subparsers) {
            if (sub.getName() == input_args[current_index]) {
                ++current_index;
                active_parser = &sub;
                result.command_name = sub.getName();
                if (!parseOptions(sub, result)) {
                    return -1;
                }
                break;
            }
        }
    }
    for (; current_index < input_args.size(); ++current_index) {
        const std::string& token = input_args[current_index];
        // Options must come before positionals: when "file" is a positional, "file -v" ends the
        // parse with an error at "-v".
        if (isOptionToken(token)) {
            fail("Global: '" + token + "' is not a valid positional argument");
            return -1;
        }
        result.positional_arg.push_back(token);
    }

    if (!validate(main_parser, result)) {
        return -1;
    }
    if (active_parser && !validate(*active_parser, result)) {
        return -1;
    }
    // A chosen subcommand's positional count replaces the main parser's; the two are not added up.
    return validatePositionals(active_parser ? *active_parser : main_parser, result) ? 0 : -1;
}

bool ArgumentParser::parseOptions(const SubParser& parser, Argument& result)
{
    while (current_index < input_args.size() && isOptionToken(input_args[current_index])) {
        const std::string& token = input_args[current_index++];
        const bool is_long = token.compare(0, 2, "--") == 0;
        std::string option_name = token.substr(is_long ? 2 : 1);
        std::string immediate;
        // "--size=10" splits into size and 10; a short option is not split, so "-n=3" is looked up
        // as "n=3".
        if (is_long) {
            const size_t equals = option_name.find('=');
            if (equals != std::string::npos) {
                immediate = option_name.substr(equals + 1);
                option_name.erase(equals);
            }
        }
        const ArgumentDef* def = parser.find(option_name, is_long);
        if (!def) {
            return fail("Argument '" + token + "': '" + token + "' is not a valid argument\n");
        }
        // An empty value after "=" counts as none: the next token gives the value.
        if (!consumeOption(*def, immediate.empty() ? nullptr : &immediate, result)) {
            return false;
        }
    }
    return true;
}

bool ArgumentParser::consumeOption(const ArgumentDef& def, const std::string* immediate, Argument& result)
{
    const int count = def.getArgumentCount();
    if (immediate) {
        result.optional_arg[def.getName()].push_back(*immediate);
        return true;
    }
    // Must be read before the operator[] below, which creates the entry and makes isSet true. That
    // entry is also how an option taking no values is recorded as given.
    const bool given_before = result.isSet(def.getName());
    std::vector<std::string>& values = result.optional_arg[def.getName()];
    // With a count of 1, "-o a -o b" fails at the second "-o"; with -1 a repeated option keeps
    // appending to the same list.
    if (given_before && count != -1 && values.size() >= static_cast<size_t>(count)) {
        return fail("Argument '" + def.getName() + "': Expect " + std::to_string(count) + " argument(s)\n");
    }
    // Takes tokens greedily up to the count: "-p a b c" with a count of 2 leaves c unread. With -1
    // it runs to the next option or the end, and so also takes a subcommand name standing there.
    while (current_index < input_args.size() && !isOptionToken(input_args[current_index]) &&
           (count == -1 || values.size() < static_cast<size_t>(count))) {
        const std::string& value = input_args[current_index++];
        if (!def.validate(value)) {
            return fail("Argument '" + def.getName() + "': '" + value + "' is not a valid argument\n");
        }
        values.push_back(value);
    }
    return true;
}

bool ArgumentParser::validate(const SubParser& parser, const Argument& result)
{
    for (const auto& def : parser.getDefinitions()) {
        const std::string& name = def->getName();
        if (!result.isSet(name)) {
            if (def->isRequired()) {
                return fail("Argument '" + name + "': Required argument");
            }
            continue;
        }
        // consumeOption stops quietly when tokens run out, so "-p a" for a count of 2 is reported
        // only here.
        const int count = def->getArgumentCount();
        const size_t given = result.getOptional(name).size();
        if (count != -1 && given != static_cast<size_t>(count)) {
            return fail("Argument '" + name + "': Expect " + std::to_string(count) + " arguments, but threre are " +
                        std::to_string(given));
        }
    }
    return true;
}

bool ArgumentParser::validatePositionals(const SubParser& parser, const Argument& result)
{
    const int count = parser.getPositionalCount();
    const size_t given = result.positional_arg.size();
    // A count of -1 accepts any number of positionals, including none.
    if (count != -1 && given != static_cast<size_t>(count)) {
        return fail("Global: Expect " + std::to_string(count) + " remainders, but threre are " + std::to_string(given));
    }
    return true;
}

bool ArgumentParser::fail(const std::string& message)
{
    // The result is false on every call, so a caller can record the message and give up in one
    // statement.
    error += message;
    return false;
}

std::string ArgumentParser::getLastErrorMessage() const
{
    return error;
}

void ArgumentParser::printHelp(const std::string& command, std::ostream& os) const
{
    os << "Palisor Agent, Copyright (C) 2016-" << currentLocalYear() << " Zelmora. All rights reserved.\n\n";
    for (const SubParser& sub : subparsers) {
        if (sub.getName() == command) {
            os << sub.help(program_name);
            return;
        }
    }
    // A command that matches no subparser ends here and gets the main help.
    os << main_parser.help(program_name);
}

void ArgumentParser::clear()
{
    main_parser.clear();
    program_name = "PROGRAM";
    input_args.clear();
    current_index = 0;
    active_parser = nullptr;
    error.clear();
}

} // namespace agentbackuputils
