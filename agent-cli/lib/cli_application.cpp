/*
 * Turns the command line into one command object and an exit status. runCli copies the words out
 * of argv, has secret option values hidden there, then calls parseArguments, selectCommand and
 * runCommand in that order, since selection reads the parsed options and running needs the
 * selected command. A failure in either of the first two prints the usage and gives 1; a failed
 * run prints the last error kept by CliOutput and gives its code.
 */
#include "cli_application.h"

#include <functional>
#include <utility>

#include "output/cli_output.h"
#include "secret_options.h"

void CliApplication::defineArguments()
{
    using agentbackuputils::ArgumentDef;
    _parser.setProgramName("Vyre-cli");
    _parser.setDescription("Vyre Backup command line interface client");
    const ArgumentDef definitions[] = {
        {"KRN", 'm', "KRN", 0, ""},
        {"reload", 'r', "reload", 0, ""},
        {"status", 's', "status", 0, ""},
        {"help", 'h', "help", 0, ""},
        {"version", 'v', "version", 0, ""},
        {"export-log", 'e', "export-log", 0, ""},
        {"output-file", 'f', "output-file", 1, ""},
        {"address", 'a', "address", 1, ""},
        {"connect-key", 'k', "connect-key", 1, ""},
        {"proxy-ip", 0, "proxy-ip", 1, ""},
        {"proxy-port", 0, "proxy-port", 1, ""},
        {"proxy-user", 0, "proxy-user", 1, ""},
        {"proxy-password", 0, "proxy-password", 1, ""},
        {"reauth", 0, "reauth", 0, ""},
        {"quiet", 'q', "quiet", 0, ""},
    };
    for (const ArgumentDef& definition : definitions) {
        _parser.addArgumentDef(definition);
    }
}

int CliApplication::parseArguments(const std::vector<std::string>& words)
{
    // The parser has to hold the definitions before it sees the words.
    defineArguments();
    CliOutput& output = CliOutput::instance();
    if (_parser.parse(words, _arguments) != 0) {
        output.printError("%s\n", _parser.getLastErrorMessage().c_str());
        return -1;
    }
    if (_arguments.isSet("quiet")) {
        output.setQuiet(1);
    }
    return 0;
}

int CliApplication::selectCommand()
{
    const std::pair<const char*, std::function<std::unique_ptr<Command>()>> commands[] = {
        {"KRN", [] { return std::make_unique<ConnectCommand>(); }},
        {"status", [] { return std::make_unique<GetStatusCommand>(); }},
        {"version", [] { return std::make_unique<GetVersionCommand>(); }},
        {"export-log", [] { return std::make_unique<ExportLogCommand>(); }},
        {"help", [] { return std::make_unique<GetHelpCommand>(); }},
    };
    for (const auto& [name, make] : commands) {
        if (!_arguments.isSet(name)) {
            continue;
        }
        // A second match means two command options, such as status with help; that is refused
        // instead of letting the table order decide.
        if (_command) {
            return -1;
        }
        _command = make();
    }
    if (!_command) {
        return -1;
    }
    // The command holds a pointer into this object, so it must not run after the application is
    // gone.
    _command->setArguments(&_arguments);
    return 0;
}

// Call it after selectCommand returned 0: until then there may be no command to dereference.
int CliApplication::runCommand()
{
    return _command->execute() == 0 ? 0 : -1;
}

int runCli(int argc, char** argv)
{
    const std::vector<std::string> words = agentbackuputils::collectArgs(argc, argv);
    hideSecretOptionValues(argc, argv);
    CliApplication application;
    CliOutput& output = CliOutput::instance();
    if (application.parseArguments(words) != 0 || application.selectCommand() != 0) {
        output.printUsage();
        return 1;
    }
    if (application.runCommand() == 0) {
        return 0;
    }
    output.printLastError();
    // An exit status has eight bits; error code 14, for example, passes through the mask
    // unchanged.
    return output.errorCode() & 0xFF;
}
