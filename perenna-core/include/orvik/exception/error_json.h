// Error records in JSON, and throwing the exception class a record names.
#pragma once

#include <json/value.h>

#include <string>
#include <tuple>

namespace orvik::exception {

// An error record {"name", "error_code", "error_params", "error_msg"} as (name, error code,
// error params, message); missing or unusable members give "", 0, null and "".
std::tuple<std::string, int, Json::Value, std::string> parseFromJson(const Json::Value& record);

// Throws the class the record names (the base class for an unknown or empty name), message
// verbatim. Classes with a gRPC status replace the network code with their status's.
[[noreturn]] void throwFromJson(const Json::Value& record, int networkCode);

// Throws the typed class whose name is `name`; returns when no typed class has that name.
void throw_known_exception(const std::string& name, const int& errorCode, const Json::Value& errorParams,
                           const std::string& message, int networkCode);

} // namespace orvik::exception
