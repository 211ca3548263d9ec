#include "orvik/env.h"

#include <cstdint>
#include <cstdlib>

#include "orvik/env_settings.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"

namespace orvik::process {

std::optional<std::string> getOptionalEnv(const std::string& name)
{
    threads::MutexLock lock(environmentMutex());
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

std::chrono::milliseconds getMillisecondsEnv(const std::string& name, std::chrono::milliseconds defaultValue)
{
    const auto setting = getOptionalEnv(name);
    if (!setting) {
        return defaultValue;
    }
    // Kept within what a nanosecond clock can add without overflow.
    const auto milliseconds = fmt::tryToUint64(*setting);
    if (!milliseconds || *milliseconds == 0 || *milliseconds > uint64_t{INT64_MAX} / 1000000) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "%s [%s] is not a positive number of milliseconds", name.c_str(),
                    setting->c_str());
    }
    return std::chrono::milliseconds(*milliseconds);
}

bool setEnv(const std::string& name, const std::string& value)
{
    threads::MutexLock lock(environmentMutex());
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool setEnvWhenChanged(const std::string& name, const std::string& value)
{
    threads::MutexLock lock(environmentMutex());
    const char* current = ::getenv(name.c_str());
    if (current != nullptr && value == current) {
        return true;
    }
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

} // namespace orvik::process
