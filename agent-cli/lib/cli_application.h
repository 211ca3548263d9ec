// One run of the client: the option table, the choice of the one command and its run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent-backup-utils/utils/argument-parser.h"
#include "command/command.h"

class CliApplication {
public:
    // The words after the program name; 0 or -1 (the parser's message printed).
    int parseArguments(const std::vector<std::string>& words);
    // 0 when exactly one command option was given.
    int selectCommand();
    int runCommand();

private:
    void defineArguments();

    agentbackuputils::ArgumentParser _parser;
    agentbackuputils::Argument _arguments;
    std::unique_ptr<Command> _command;
};

// The program entry: the exit status of the run.
int runCli(int argc, char** argv);
