// Questions about other processes, answered from /proc, and reaping or killing them by pid.
// The command name of a process is the last path component of its argv[0].
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace orvik::process {

// Not empty and only ASCII digits.
bool is_number(const std::string& s);
bool IsPrivilegedProcess();
// kill(pid, 0) succeeds or fails other than with ESRCH; errno is left as it was.
bool isAlive(pid_t pid);
// One non-blocking reap: true once reaped or when pid is not our child.
bool waitPid(pid_t pid);
void killProcess(pid_t pid);

// The first word of a field of /proc/<pid>/status ("VmRSS" gives "1234" for "1234 kB").
std::string read_proc_status(pid_t pid, const std::string& key);
pid_t getProcTgid(pid_t pid);
// Resident set size in bytes.
uint64_t getCurrentMemoryUsage(pid_t pid);
// The command name; empty for a process without a command line (kernel thread, zombie).
std::string getProcCmd(pid_t pid);
// The first process, in /proc order, with that command name.
pid_t getProcessId(const std::string& name);
uint32_t getProcessFdCount(pid_t pid);
int getProcessCount(const std::string& procNameWanted);

} // namespace orvik::process
