#include "orvik/process/process.h"

#include <unistd.h>

#include "orvik/exception/throw.h"

namespace orvik::process {

void check_pid_and_command(pid_t pid, const std::string& command)
{
    if (pid <= 0 || command.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad param:[%d], cmd[%s]", static_cast<int>(pid),
                    command.c_str());
    }
}

bool isAliveWithName(pid_t pid, const std::string& command)
{
    check_pid_and_command(pid, command);
    if (!isAlive(pid)) {
        return false;
    }
    try {
        return getProcCmd(pid) == command;
    } catch (const orvik::exception::NotFound&) {
        return false; // ended after the liveness test
    }
}

bool isCurrentProcessMatch(pid_t pid, const std::string& command)
{
    check_pid_and_command(pid, command);
    const pid_t self = ::getpid();
    return getProcCmd(self) == command && pid == self;
}

} // namespace orvik::process
