// The engine programs' command-line parser. Nothing is printed while parsing: an error is written
// into the parser's error text and the call returns -1; help is recorded like any other option and
// printed only when the caller asks for it.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

class SubParser;
class ArgumentParser;

// One option: a short form ("-x"), a long form ("--name" or "--name=value") or both, taking
// argument_count values from the following tokens (-1: any number).
class ArgumentDef {
public:
    ArgumentDef();
    ArgumentDef(const std::string& name, char shortName, const std::string& longName, int argumentCount,
                const std::string& description);
    ArgumentDef(const ArgumentDef&) = default;
    ArgumentDef& operator=(const ArgumentDef&) = default;
    virtual ~ArgumentDef() = default;

    virtual void setDefault(const std::string& value);
    virtual void clear();
    virtual bool isValid() const;
    virtual std::string toUsage() const;
    virtual std::string toHelp() const;
    virtual std::unique_ptr<ArgumentDef> clone() const;
    virtual bool validate(const std::string& value) const;

    // Only an ASCII letter or digit is taken; anything else leaves the short name as it was.
    void setShortName(char c);
    // An empty name or one starting with '-' is ignored.
    void setLongName(const std::string& longName);
    void setName(const std::string& name) { this->name = name; }
    void setDescription(const std::string& description) { this->description = description; }
    void setRequired(bool required) { this->required = required; }
    void setArgumentCount(int count) { argument_count = count; }
    bool isRequired() const { return required; }

protected:
    friend class SubParser;
    friend class ArgumentParser;

    std::string namePart() const;

    std::string long_name;
    std::string short_name;
    std::string name;
    std::string default_value;
    int argument_count = -1;
    bool required = false;
    std::string description;
};

// An option whose values must come from a fixed set (compared exactly).
class ChoiceArgumentDef : public ArgumentDef {
public:
    ChoiceArgumentDef();

    void addChoice(const std::string& value);
    bool isValidChoice(const std::string& value) const;

    // A default that is no choice yet becomes one.
    void setDefault(const std::string& value) override;
    void clear() override;
    std::unique_ptr<ArgumentDef> clone() const override;
    bool validate(const std::string& value) const override;

private:
    std::set<std::string> choices;
};

// A set of options with its own name (the sub-command word), description and positional rule.
class SubParser {
public:
    SubParser();
    SubParser(const SubParser& other);
    SubParser& operator=(const SubParser& other);
    ~SubParser() = default;

    void clear();
    void copy(const SubParser& other);
    // -1 for an invalid definition; the parser keeps its own copy.
    int addArgumentDef(const ArgumentDef& def);

    void setName(const std::string& name) { this->name = name; }
    void setDescription(const std::string& description) { this->description = description; }
    // Printed instead of the generated help when not empty.
    void setHelp(const std::string& help) { help_msg = help; }
    // The exact number of positional arguments; -1 allows any number.
    void setPositionalCount(int count) { positional_count = count; }
    void setPositionalName(const std::string& name) { positional_name = name; }

    bool matchArgumentPrefix(const std::string& token) const;
    // The option a token names, or null; `immediate` receives a value given after '='.
    const ArgumentDef* findArgumentDef(const std::string& token, std::string& immediate) const;

    void printUsageLine(const std::string& program_name, std::ostream& os) const;
    void printDescriptionLine(std::ostream& os) const;
    void printRequiredArgumentHelp(std::ostream& os) const;
    void printOptionalArgumentHelp(std::ostream& os) const;
    void printHelp(const std::string& program_name, std::ostream& os) const;

private:
    friend class ArgumentParser;

    std::vector<std::unique_ptr<ArgumentDef>> definitions;
    std::string description;
    std::string name;
    std::string help_msg;
    int positional_count = -1;
    std::string positional_name;
    ArgumentDef help_def;
};

// The result of one parse.
class Argument {
public:
    bool isSet(const std::string& name) const { return optional_arg.count(name) != 0; }
    // The values of an option, empty when it was not given.
    const std::vector<std::string>& getOptional(const std::string& name) const;
    const std::vector<std::string>& getPositional() const { return positional_arg; }
    const std::string& getCommandName() const { return command_name; }
    void clear();

private:
    friend class ArgumentParser;

    std::vector<std::string> positional_arg;
    std::map<std::string, std::vector<std::string>> optional_arg;
    std::string command_name;
    static inline const std::vector<std::string> empty_vector;
};

// The main options, optional sub-commands and the error text of the parses.
class ArgumentParser {
public:
    ArgumentParser();
    ArgumentParser(const ArgumentParser&) = delete;
    ArgumentParser& operator=(const ArgumentParser&) = delete;

    void clear();
    void clearParserState();

    void setProgramName(const std::string& name) { program_name = name; }
    void setDescription(const std::string& description) { main_parser.setDescription(description); }
    void setHelp(const std::string& help) { main_parser.setHelp(help); }
    void setPositionalCount(int count) { main_parser.setPositionalCount(count); }

    int addArgumentDef(const ArgumentDef& def) { return main_parser.addArgumentDef(def); }
    int addRequired(const ArgumentDef& def);
    int addOptional(const ArgumentDef& def);
    int addSubParser(const SubParser& subparser);

    void init(const std::vector<std::string>& args, Argument& result);
    // 0 on success, -1 on any error (see getLastErrorMessage).
    int parse(const std::vector<std::string>& args, Argument& result);
    // argv[0], the program's own name, is skipped.
    int parse(int argc, const char** argv, Argument& result);

    // Every error written since the parser was made.
    std::string getLastErrorMessage() const { return error.str(); }

    void printCopyright(std::ostream& os) const;
    // The help of the sub-command named `command`, else of the main options.
    void printHelp(const std::string& command, std::ostream& os) const;

private:
    int addWithRequired(const ArgumentDef& def, bool isRequired);
    int parseOptions(const SubParser& subparser, Argument& result);
    int parseArgumentDef(const ArgumentDef& def, Argument& result);
    int parsePositionalArguments(Argument& result);
    int validateDefinitions(const SubParser& subparser, const Argument& result);
    int validateResult(const Argument& result);
    void drainError();

    SubParser main_parser;
    std::vector<SubParser> subparsers;
    std::string program_name;
    std::vector<std::string> input_args;
    size_t current_index = 0;
    const SubParser* active_parser = nullptr;
    std::stringstream error;
};
