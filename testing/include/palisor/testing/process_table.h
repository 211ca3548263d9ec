// The processes of the host as /proc lists them, for tests and benchmarks that look for the children a program
// started or left behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace palisor::testing {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    // The state letter of /proc ("Z" for an exited child not yet collected).
    char state = 0;
    // The command as /proc shows it: at most 15 characters.
    std::string name;
};

// The children of `parent`, exited ones not yet collected included; a process that ends while it is read is left out.
std::vector<ProcessEntry> childrenOf(pid_t parent);

// The CPU time a process has used so far, user and system, all its threads included; 0 once it has ended.
double cpuSecondsOf(pid_t pid);

// The stat line of a process or thread ("/proc/<pid>/stat", "/proc/self/task/<tid>/stat"); empty when it has ended,
// even while it is read.
std::string statLine(const std::string& path);

} // namespace palisor::testing
