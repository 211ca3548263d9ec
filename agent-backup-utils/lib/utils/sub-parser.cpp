/*
 * Holds the option definitions and positional settings of one command, looks options up by name
 * and builds the help text. Definitions are cloned on the way in and on copying, so a SubParser
 * never depends on the caller's objects. The built-in help option is kept outside the list, which
 * puts it last both in lookups and in the printed text.
 */
#include <agent-backup-utils/utils/argument-parser.h>

namespace agentbackuputils {

namespace {

ArgumentDef helpOption()
{
    return ArgumentDef("help", 'h', "help", -1, "Show this help message");
}

} // namespace

SubParser::SubParser() : help_def(helpOption()) {}

SubParser::SubParser(const SubParser& other)
    : description(other.description), name(other.name), help_msg(other.help_msg),
      positional_count(other.positional_count), positional_name(other.positional_name), help_def(helpOption())
{
    for (const auto& def : other.definitions) {
        definitions.push_back(def->clone());
    }
}

SubParser& SubParser::operator=(const SubParser& other)
{
    if (this != &other) {
        // The copy is made first, so a throw while cloning leaves this object unchanged. The
        // assignment that follows needs a separate move overload, or it would call this function
        // again.
        SubParser copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SubParser::~SubParser() = default;

void SubParser::setName(const std::string& value)
{
    name = value;
}

void SubParser::setDescription(const std::string& value)
{
    description = value;
}

void SubParser::setHelp(const std::string& value)
{
    help_msg = value;
}

void SubParser::setPositionalCount(int count)
{
    positional_count = count;
}

void SubParser::setPositionalName(const std::string& value)
{
    positional_name = value;
}

int SubParser::addArgumentDef(const ArgumentDef& def)
{
    if (!def.isValid()) {
        return -1;
    }
    definitions.push_back(def.clone());
    return 0;
}

void SubParser::clear()
{
    definitions.clear();
    description.clear();
    name.clear();
    help_msg.clear();
    // A negative count means no fixed number; help() shows a positional placeholder only for
    // counts above zero.
    positional_count = -1;
    positional_name.clear();
    help_def = helpOption();
}

const ArgumentDef* SubParser::find(const std::string& option_name, bool is_long) const
{
    for (const auto& def : definitions) {
        const std::string& own = is_long ? def->long_name : def->short_name;
        // A definition may lack one of its two names, and that empty name must not match an empty
        // option_name. With duplicates, the first one added wins.
        if (!own.empty() && own == option_name) {
            return def.get();
        }
    }
    if (option_name == (is_long ? help_def.long_name : help_def.short_name)) {
        return &help_def;
    }
    return nullptr;
}

std::string SubParser::help(const std::string& program_name) const
{
    // A preset help text replaces everything generated below, including the usage line.
    if (!help_msg.empty()) {
        return help_msg + "\n";
    }
    std::string text = "Usage: " + program_name + " ";
    if (!name.empty()) {
        text += name + " ";
    }
    for (const auto& def : definitions) {
        text += def->toUsage() + " ";
    }
    text += help_def.toUsage() + " ";
    if (positional_count > 0) {
        text += "<" + (positional_name.empty() ? std::string("arguments") : positional_name) + "> ";
    }
    text += "\n";
    if (!description.empty()) {
        text += description + "\n";
    }
    text += "\n";

    text += "Required arguments: \n";
    for (const auto& def : definitions) {
        if (def->isRequired()) {
            text += "    " + def->toHelp() + "\n";
        }
    }
    text += "\n";

    text += "Optional arguments: \n";
    for (const auto& def : definitions) {
        if (!def->isRequired()) {
            text += "    " + def->toHelp() + "\n";
        }
    }
    text += "    " + help_def.toHelp() + "\n";
    text += "\n";
    text += "\n";
    return text;
}

} // namespace agentbackuputils
