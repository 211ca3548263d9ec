#pragma once

#include <json/value.h>

#include <cstdint>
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

} // namespace vim_json
