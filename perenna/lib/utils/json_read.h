// Member conversions of the stored and exchanged records. Each raises the JSON library's logic error when the value
// is of a kind that the target type cannot take; null reads as 0, false or the empty text.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace JsonRead {

inline void get(const Json::Value& value, std::string& out)
{
    out = value.asString();
}
inline void get(const Json::Value& value, bool& out)
{
    out = value.asBool();
}
inline void get(const Json::Value& value, int32_t& out)
{
    out = value.asInt();
}
inline void get(const Json::Value& value, uint32_t& out)
{
    out = value.asUInt();
}
inline void get(const Json::Value& value, int64_t& out)
{
    out = value.asInt64();
}
inline void get(const Json::Value& value, uint64_t& out)
{
    out = value.asUInt64();
}
inline void get(const Json::Value& value, double& out)
{
    out = value.asDouble();
}

// Sets `out` only when `object` has the member.
template <typename T> void getIfPresent(const Json::Value& object, const char* key, T& out)
{
    if (object.isMember(key)) {
        get(object[key], out);
    }
}

// The text form read like atoll: leading white space, a sign, decimal digits up to the first other character.
int64_t decimalPrefix(const Json::Value& value);
// The text form read like strtoull with base 0 ("0x10" is 16, "010" is 8); saturates at the largest value.
uint64_t autoBasePrefix(const Json::Value& value);

} // namespace JsonRead
