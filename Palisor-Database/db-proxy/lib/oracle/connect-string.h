#pragma once

#include <ipc.pb.h>

#include <string>

namespace oracleclient {

// The client's connect string for a logon in `mode` ("sysdba", "sysasm" or "prelim"). Refuses an unknown auth
// type (InternalError) and a user name or password holding a double quote, which the string cannot carry
// (InvalidArgument).
std::string createConnString(const ipc::AuthInfo& auth, const std::string& mode);

} // namespace oracleclient
