// Command-line options of the tools: definitions and the parser.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace agentbackuputils {

// One option: "-x" by its short name, "--long" or "--long=value" by its long name. Its values are
// stored under `name`.
class ArgumentDef {
public:
    ArgumentDef();
    // A short or long name that is refused stays empty.
    ArgumentDef(const std::string& name, char short_name, const std::string& long_name, int n, const std::string& desc);
    virtual ~ArgumentDef();

    // Stored only; the parser never fills it into a result.
    virtual void setDefault(const std::string& value);
    virtual void clear();
    // A name and at least one of the short and long names.
    virtual bool isValid() const;
    virtual std::string toUsage() const;
    virtual std::string toHelp() const;
    virtual std::unique_ptr<ArgumentDef> clone() const;
    virtual bool validate(const std::string& value) const;

    // Only ASCII letters and digits are accepted.
    void setShortName(char short_name);
    // A name starting with "-" is refused.
    void setLongName(const std::string& long_name);
    void setName(const std::string& name);
    void setDescription(const std::string& description);
    void setRequired(bool required);
    // -1 for any number of values.
    void setArgumentCount(int count);

    bool isRequired() const { return required; }
    const std::string& getName() const { return name; }
    const std::string& getShortName() const { return short_name; }
    const std::string& getLongName() const { return long_name; }
    const std::string& getDefault() const { return default_value; }
    const std::string& getDescription() const { return description; }
    int getArgumentCount() const { return argument_count; }

protected:
    ArgumentDef(const ArgumentDef&) = default;
    ArgumentDef& operator=(const ArgumentDef&) = default;

    // The names as written on a command line: "-s", "--long" or "-s, --long".
    std::string nameForm() const;

    std::string long_name;
    std::string short_name;
    std::string name;
    std::string default_value;
    int32_t argument_count = -1;
    bool required = false;
    std::string description;

    friend class SubParser;
};

// An option taking one value out of a fixed set.
class ChoiceArgumentDef : public ArgumentDef {
public:
    ChoiceArgumentDef();
    ChoiceArgumentDef(const std::string& name, char short_name, const std::string& long_name, const std::string& desc);

    void addChoice(const std::string& choice);

    // Also makes the value one of the choices.
    void setDefault(const std::string& value) override;
    void clear() override;
    std::unique_ptr<ArgumentDef> clone() const override;
    bool validate(const std::string& value) const override;

private:
    ChoiceArgumentDef(const ChoiceArgumentDef&) = default;

    std::set<std::string> choices;
};

// The options and positional arguments of one sub-command, or of the top level.
class SubParser {
public:
    SubParser();
    SubParser(const SubParser& other);
    SubParser& operator=(const SubParser& other);
    SubParser(SubParser&&) noexcept = default;
    SubParser& operator=(SubParser&&) noexcept = default;
    ~SubParser();

    void setName(const std::string& name);
    void setDescription(const std::string& description);
    // When set, printed instead of the generated help.
    void setHelp(const std::string& help);
    // -1 for any number.
    void setPositionalCount(int count);
    void setPositionalName(const std::string& positional_name);

    // Keeps a copy; -1 and nothing kept for an invalid definition.
    int addArgumentDef(const ArgumentDef& def);
    void clear();

    const std::string& getName() const { return name; }
    int getPositionalCount() const { return positional_count; }
    const std::vector<std::unique_ptr<ArgumentDef>>& getDefinitions() const { return definitions; }

    // The definition of an option token's name ("-x" by short, "--long" by long name), the
    // built-in help option included; none when there is no such option.
    const ArgumentDef* find(const std::string& option_name, bool is_long) const;
    // Usage line, description and the lists of required and optional arguments.
    std::string help(const std::string& program_name) const;

private:
    std::vector<std::unique_ptr<ArgumentDef>> definitions;
    std::string description;
    std::string name;
    std::string help_msg;
    int32_t positional_count = -1;
    std::string positional_name;
    ArgumentDef help_def;
};

// The outcome of a parse.
class Argument {
public:
    // Also true for an option given without values.
    bool isSet(const std::string& name) const;
    // The option's values; empty when it was not given.
    const std::vector<std::string>& getOptional(const std::string& name) const;
    const std::vector<std::string>& getPositional() const { return positional_arg; }
    const std::string& getCommandName() const { return command_name; }
    void clear();

private:
    std::vector<std::string> positional_arg;
    std::map<std::string, std::vector<std::string>> optional_arg;
    std::string command_name;
    std::vector<std::string> empty_vector; // stays empty

    friend class ArgumentParser;
};

// A program's command-line grammar: top-level options, optional sub-commands and positionals.
class ArgumentParser {
public:
    ArgumentParser();

    int addArgumentDef(const ArgumentDef& def);
    int addSubParser(const SubParser& parser);
    void setDescription(const std::string& description);
    void setHelp(const std::string& help);
    void setPositionalCount(int count);
    void setProgramName(const std::string& program_name);

    // The arguments after the program name; 0, or -1 with the reason in getLastErrorMessage.
    int parse(int argc, char** argv, Argument& result);
    int parse(const std::vector<std::string>& args, Argument& result);
    std::string getLastErrorMessage() const;

    // Help of the sub-command named `command`, or of the top level when there is none.
    void printHelp(const std::string& command, std::ostream& os) const;
    // Clears the top level, the program name and the parse state; the sub-commands stay.
    void clear();

private:
    bool parseOptions(const SubParser& parser, Argument& result);
    bool consumeOption(const ArgumentDef& def, const std::string* immediate, Argument& result);
    bool validate(const SubParser& parser, const Argument& result);
    bool validatePositionals(const SubParser& parser, const Argument& result);
    // Records the reason of a failed parse.
    bool fail(const std::string& message);

    SubParser main_parser;
    std::vector<SubParser> subparsers;
    std::string program_name;
    std::vector<std::string> input_args;
    size_t current_index = 0;
    const SubParser* active_parser = nullptr;
    std::string error;
};

// argv[1] to argv[argc - 1].
std::vector<std::string> collectArgs(int argc, char** argv);

// The parser reads `token` as an option, never as a value: "-x" or "--long"; "-", "--" and anything starting with
// "---" are values.
bool isOptionToken(const std::string& token);

} // namespace agentbackuputils
