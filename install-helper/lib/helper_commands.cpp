#include "helper_commands.h"

#include <syslog.h>

#include "autologin.h"
#include "local_state_cleanup.h"
#include "service_query.h"

const std::vector<Command>& commands()
{
    static const std::vector<Command> table = {
        {"resume", resume_notify},
        {"uninstall", uninstall},
        {"autologin", autologin},
    };
    return table;
}

void resume_notify(int, char**)
{
    Json::Value request;
    request["action"] = "system_resume";
    Json::Value reply;
    if (query_service(request, reply) < 0) {
        ::syslog(LOG_ERR, "Failed to resume_notify \n");
    }
}

void uninstall(int, char**)
{
    ClearConnection();
    ClearLog();
}

void runHelper(int argc, char** argv)
{
    if (argc < 2) {
        return;
    }
    for (const Command& command : commands()) {
        if (command.word == argv[1]) {
            command.handler(argc - 2, argv + 2);
            return;
        }
    }
}
