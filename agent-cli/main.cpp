// palisor-agent-cli: the administrator's shell tool for the agent, one command per run.
#include <exception>

#include "cli_application.h"
#include "output/cli_output.h"

int main(int argc, char** argv)
{
    try {
        return runCli(argc, argv);
    } catch (const std::exception&) {
        // A failure without a code of its own still reaches the person who ran the command.
        CliOutput::instance().setErrorCode(-1);
        CliOutput::instance().printLastError();
        return 255;
    }
}
