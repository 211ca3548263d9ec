// Lenient reads of the service's replies: a member that is missing, or of another kind than expected, reads as
// null, empty text, 0 or false.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace reply {

// The member of an object; null when `object` is no object or lacks it.
const Json::Value& member(const Json::Value& object, const char* key);
std::string text(const Json::Value& value);
int64_t integer(const Json::Value& value);
uint64_t unsignedInteger(const Json::Value& value);
bool flag(const Json::Value& value);
// status AND 0xF000.
int statusClass(const Json::Value& reply);

inline constexpr int kNotConnected = 0x1000;
inline constexpr int kIdle = 0x2000;
inline constexpr int kBackingUp = 0x3000;
inline constexpr int kRestoring = 0x4000;
inline constexpr int kError = 0xF000;

} // namespace reply
