#pragma once

#include <json/value.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

// Members of JSON objects read leniently: a missing member, or one of another type, gives the
// empty value instead of an exception.
namespace vim_json {

inline const Json::Value& member(const Json::Value& object, const char* key)
{
    static const Json::Value null;
    if (!object.isObject()) {
        return null;
    }
    const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : null;
}

inline std::string text(const Json::Value& object, const char* key)
{
    const Json::Value& value = member(object, key);
    return value.isString() ? value.asString() : std::string();
}

// Integers, and booleans as 1 or 0.
inline int64_t integer(const Json::Value& object, const char* key)
{
    const Json::Value& value = member(object, key);
    if (value.isBool()) {
        return value.asBool() ? 1 : 0;
    }
    return value.isInt64() ? value.asInt64() : 0;
}

inline uint64_t unsignedInteger(const Json::Value& object, const char* key)
{
    const Json::Value& value = member(object, key);
    return value.isUInt64() ? value.asUInt64() : 0;
}

// A string member of decimal digits only; none otherwise.
inline std::optional<uint64_t> decimal(const Json::Value& object, const char* key)
{
    const std::string digits = text(object, key);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

} // namespace vim_json
