// palisor-agent-service: takes no options.
#include <cstdio>

#include "service_daemon.h"

int main()
{
    // Its output goes to a file as a rule, where a block buffer would hold back the plug-in's reasons until the
    // service ends: each line shows when it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return runServiceDaemon();
}
