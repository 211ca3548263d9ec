#include "orvik/env.h"

#include <cstdlib>

#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"

namespace orvik::process {

std::optional<std::string> getOptionalEnv(const std::string& name)
{
    const char* value = ::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::string getRequiredEnv(const std::string& name)
{
    auto value = getOptionalEnv(name);
    if (!value) {
        ORVIK_THROW(orvik::exception::NotFound, "Environment variable [%s] is not set", name.c_str());
    }
    return std::move(*value);
}

bool getBoolEnv(const std::string& name, bool defaultValue)
{
    const auto value = getOptionalEnv(name);
    return value ? orvik::fmt::to_bool(*value) : defaultValue;
}

} // namespace orvik::process
