// Reading environment variables as optional, required, boolean or millisecond values, and setting them. Every call
// holds the environment mutex of the settings (orvik/env_settings.h): setenv racing getenv is undefined behaviour.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvik::process {

// The variable's value when it is set, read on every call.
std::optional<std::string> getOptionalEnv(const std::string& name);

// The value (possibly empty); NotFound when the variable is not set.
std::string getRequiredEnv(const std::string& name);

// defaultValue when unset; otherwise "true"/"false" in any letter case, InvalidArgument for any
// other text.
bool getBoolEnv(const std::string& name, bool defaultValue);

// defaultValue when unset; otherwise a positive number of milliseconds, InvalidArgument "%s [%s] is
// not a positive number of milliseconds" for any other text.
std::chrono::milliseconds getMillisecondsEnv(const std::string& name, std::chrono::milliseconds defaultValue);

// Overwrites the variable; true on success.
bool setEnv(const std::string& name, const std::string& value);

// Writes the variable only when it is unset or holds another value, so readers of an unchanged value are never
// raced; true when it holds `value` afterwards.
bool setEnvWhenChanged(const std::string& name, const std::string& value);

} // namespace orvik::process
