// The Oracle proxy: started by the agent service with the Oracle environment set, it connects back to the
// service's socket and answers its requests until it is told to stop.
#include "service.h"

#include <agent-backup-utils/utils/argument-parser.h>
#include <agent-backup-utils/utils/exception.h>

#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

agentbackuputils::Argument initArgument(int argc, char** argv)
{
    agentbackuputils::ArgumentParser parser;
    parser.setProgramName("ora-bridge");
    parser.setDescription("Kasmere Database grep DB Info");
    agentbackuputils::ArgumentDef logPath("log-path", 'l', "log-path", 1, "");
    parser.addArgumentDef(logPath);
    agentbackuputils::Argument argument;
    if (parser.parse(agentbackuputils::collectArgs(argc, argv), argument) != 0) {
        throw agentbackuputils::exception::InvalidArgument("failed to parse argument[%s]",
                                                           parser.getLastErrorMessage().c_str());
    }
    return argument;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: a starter that ends while the arguments are read must still be noticed.
    const pid_t starter = ::getppid();
    std::string logDirectory = "./";
    try {
        const agentbackuputils::Argument argument = initArgument(argc, argv);
        if (!argument.getOptional("log-path").empty()) {
            logDirectory = argument.getOptional("log-path").front();
            struct stat status {};
            if (::stat(logDirectory.c_str(), &status) != 0) {
                throw agentbackuputils::exception::InvalidArgument("log-path[%s] is not exist", logDirectory.c_str());
            }
        }
    } catch (const agentbackuputils::exception::Exception& error) {
        std::cerr << agentbackuputils::exception::InternalError("parse args failed, [%s]", error.what()).what() << "\n";
        return 1;
    }
    dbproxy::Service().run(logDirectory, starter);
    return 0;
}
