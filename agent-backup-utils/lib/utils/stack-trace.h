#pragma once

#include <sys/types.h>

#include <string>

namespace agentbackuputils::exception {

// One stack line "#<frame> (<pid>) module(name+offset) [address]" with the name demangled
// when the symbol line has that shape, else the symbol line whole behind the prefix.
std::string demangle_trace(pid_t pid, int frame, const char* symbol);

} // namespace agentbackuputils::exception
