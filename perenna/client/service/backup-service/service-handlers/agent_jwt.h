// The claims of the token a backup appliance issues to the agent at login, in the form the connection record takes.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

// Larger tokens are refused before decoding.
inline constexpr size_t kMaxAgentJwtBytes = 64 * 1024;

// 0 with `result` holding the claims, "backup_type", "dp_ip_list" and this agent's tasks; 1 for a token that is
// empty, not a JSON web token or missing a claim; 2 when its workload kind has no backup type on this platform.
// The signature is not checked: the token reaches the agent only through the root-only local login command.
int decodeAgentJwt(const std::string& token, int platformType, Json::Value& result);

// "Interfaces" and the external host name into "dp_ip_list"; "eth99" is the out-of-band interface.
void normalizeJwtClaims(Json::Value& claims);
