// install-helper: the agent's installation and removal steps. It prints nothing and always ends with status 0, so
// that an install or removal script never fails because of it; every outcome is a syslog line.
#include "helper_commands.h"

int main(int argc, char** argv)
{
    runHelper(argc, argv);
    return 0;
}
