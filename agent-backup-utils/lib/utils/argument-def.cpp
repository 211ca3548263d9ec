/*
 * Describes one command-line option: its key in the results, its short and long spellings, how
 * many values it takes and which it accepts. The parser works from these settings, and the choice
 * variant has its own validate and clone to limit values to a set and to copy that set along.
 */
#include <agent-backup-utils/utils/argument-parser.h>

namespace agentbackuputils {

namespace {

bool isAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

ArgumentDef::ArgumentDef() = default;

ArgumentDef::ArgumentDef(const std::string& name, char short_name, const std::string& long_name, int n,
                         const std::string& desc)
{
    setName(name);
    setShortName(short_name);
    setLongName(long_name);
    setArgumentCount(n);
    setDescription(desc);
}

ArgumentDef::~ArgumentDef() = default;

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
    // -1 means any number of values; the parser skips its count checks for it.
    argument_count = -1;
    required = false;
}

bool ArgumentDef::isValid() const
{
    return !name.empty() && (!short_name.empty() || !long_name.empty());
}

std::string ArgumentDef::nameForm() const
{
    // Short name v with long name verbose gives "-v, --verbose", which toUsage puts in brackets
    // unless the option is required.
    if (long_name.empty()) {
        return "-" + short_name;
    }
    if (short_name.empty()) {
        return "--" + long_name;
    }
    return "-" + short_name + ", --" + long_name;
}

std::string ArgumentDef::toUsage() const
{
    return required ? nameForm() : "[" + nameForm() + "]";
}

std::string ArgumentDef::toHelp() const
{
    return nameForm() + "\t" + description;
}

std::unique_ptr<ArgumentDef> ArgumentDef::clone() const
{
    return std::unique_ptr<ArgumentDef>(new ArgumentDef(*this));
}

bool ArgumentDef::validate(const std::string&) const
{
    return true;
}

void ArgumentDef::setShortName(char c)
{
    // Any other character is ignored and the earlier short name stays, so a zero character leaves
    // a new definition without one.
    if (isAsciiAlnum(c)) {
        short_name.assign(1, c);
    }
}

void ArgumentDef::setLongName(const std::string& value)
{
    // A name such as "-x" is ignored: it would be typed as "---x", which isOptionToken rejects.
    if (value.empty() || value.front() != '-') {
        long_name = value;
    }
}

void ArgumentDef::setName(const std::string& value)
{
    name = value;
}

void ArgumentDef::setDescription(const std::string& value)
{
    description = value;
}

void ArgumentDef::setRequired(bool value)
{
    required = value;
}

void ArgumentDef::setArgumentCount(int count)
{
    argument_count = count;
}

ChoiceArgumentDef::ChoiceArgumentDef()
{
    argument_count = 1;
}

ChoiceArgumentDef::ChoiceArgumentDef(const std::string& name, char short_name, const std::string& long_name,
                                     const std::string& desc)
    : ArgumentDef(name, short_name, long_name, 1, desc)
{}

void ChoiceArgumentDef::addChoice(const std::string& choice)
{
    choices.insert(choice);
}

void ChoiceArgumentDef::setDefault(const std::string& value)
{
    // The default joins the choices, so validate accepts it even without addChoice.
    choices.insert(value);
    ArgumentDef::setDefault(value);
}

void ChoiceArgumentDef::clear()
{
    // The base clear sets argument_count to -1, so the single-value count must be restored after
    // it.
    ArgumentDef::clear();
    argument_count = 1;
    choices.clear();
}

std::unique_ptr<ArgumentDef> ChoiceArgumentDef::clone() const
{
    // Copies as the derived type, so the choices survive when the caller holds only an
    // ArgumentDef.
    return std::unique_ptr<ArgumentDef>(new ChoiceArgumentDef(*this));
}

bool ChoiceArgumentDef::validate(const std::string& value) const
{
    return choices.count(value) != 0;
}

} // namespace agentbackuputils
