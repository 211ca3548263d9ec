// palisor-agent-service: takes no options.
#include "service_daemon.h"

int main()
{
    return runServiceDaemon();
}
