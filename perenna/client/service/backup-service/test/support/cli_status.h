// What the command-line client's `-s` says of the running service.
#pragma once

#include <string>

#include "palisor/testing/command.h"

namespace service_test {

// The status line's words while the service has lost its appliance.
constexpr const char* kDisconnected = "Connection error. Check your Internet connection.";

inline palisor::testing::CommandOutput cliStatus()
{
    return palisor::testing::runCommand({PALISOR_AGENT_CLI, "-s"});
}

inline bool cliSaysDisconnected()
{
    return cliStatus().out.find(kDisconnected) != std::string::npos;
}

} // namespace service_test
