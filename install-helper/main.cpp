// install-helper: the agent's installation and removal steps. It prints nothing and always ends with status 0, so
// that an install or removal script never fails because of it; every outcome is a syslog line.
#include <syslog.h>

#include <exception>

#include "helper_commands.h"

int main(int argc, char** argv)
{
    try {
        runHelper(argc, argv);
    } catch (const std::exception& e) {
        ::syslog(LOG_ERR, "install-helper failed: %s\n", e.what());
    }
    return 0;
}
