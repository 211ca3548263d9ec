// What of a request or an answer may reach a log: secrets become asterisks of the same length.
#pragma once

#include <json/value.h>

#include <string>

namespace Vyre::Http {

std::string masked(const std::string& secret);

// Members "key", "password", "agent_token", "jwtToken", and every scalar member whose name holds "token",
// "password", "secret" or "private_key" in any letter case, at any depth.
void maskSecretMembers(Json::Value& value);

// The value, or asterisks for a credential header.
std::string maskedHeaderValue(const std::string& name, const std::string& value);

} // namespace Vyre::Http
