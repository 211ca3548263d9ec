// palisor-agent-cli: the administrator's shell tool for the agent, one command per run.
#include "cli_application.h"

int main(int argc, char** argv)
{
    return runCli(argc, argv);
}
