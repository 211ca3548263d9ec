// Whether a recorded owner (pid and command name) is this process, or another one still running.
#pragma once

#include <sys/types.h>

#include <string>

#include "orvik/env.h"
#include "orvik/process/process_util.h"

namespace orvik::process {

// InvalidArgument for a pid that is not positive or an empty command.
void check_pid_and_command(pid_t pid, const std::string& command);
// Alive and running a program with exactly this command name; false once it is gone.
bool isAliveWithName(pid_t pid, const std::string& command);
// pid is the calling process and its command name is exactly `command`.
bool isCurrentProcessMatch(pid_t pid, const std::string& command);

} // namespace orvik::process
