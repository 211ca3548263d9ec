// JSON values to and from their compact text.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik {
class Path;
}

namespace orvik::fmt {

// Text form: one line, no blanks between tokens, no trailing line feed.
std::string to_string(const Json::Value& json);
// Null gives "", a string its own text, anything else its compact JSON text.
std::string to_weak_type_string(const Json::Value& json);
// The empty text gives a null value.
Json::Value to_json(const std::string& text);

Json::Value jsonLoad(const orvik::Path& file_path);
// Writes the compact text to an open descriptor, retrying on EINTR.
void jsonDump(int fd, const Json::Value& json);
// Replaces the file as a whole: a temporary file beside it is written, synced and renamed onto it,
// and the directory synced, so that the new file survives a crash once this returns.
void jsonDump(const orvik::Path& file_path, const Json::Value& json, mode_t mode = 0644);

// The library conversion of T applied to member `key` of `json`, or to `json` itself without a key.
template <typename T> T wrap_json_as(const Json::Value& json, const std::optional<std::string>& key);

template <> bool wrap_json_as<bool>(const Json::Value& json, const std::optional<std::string>& key);
template <> int wrap_json_as<int>(const Json::Value& json, const std::optional<std::string>& key);
template <> unsigned int wrap_json_as<unsigned int>(const Json::Value& json, const std::optional<std::string>& key);
template <> int64_t wrap_json_as<int64_t>(const Json::Value& json, const std::optional<std::string>& key);
template <> uint64_t wrap_json_as<uint64_t>(const Json::Value& json, const std::optional<std::string>& key);
template <> float wrap_json_as<float>(const Json::Value& json, const std::optional<std::string>& key);
template <> double wrap_json_as<double>(const Json::Value& json, const std::optional<std::string>& key);
template <> std::string wrap_json_as<std::string>(const Json::Value& json, const std::optional<std::string>& key);

bool is_member(const Json::Value& json, const std::string& key);

// Typed readers: a missing member converts like null (false, 0, 0.0, "").
bool as_bool(const Json::Value& json, const std::string& key);
bool as_bool(const Json::Value& json);
int as_int(const Json::Value& json, const std::string& key);
int as_int(const Json::Value& json);
unsigned int as_uint(const Json::Value& json, const std::string& key);
unsigned int as_uint(const Json::Value& json);
int64_t as_int64(const Json::Value& json, const std::string& key);
int64_t as_int64(const Json::Value& json);
uint64_t as_uint64(const Json::Value& json, const std::string& key);
uint64_t as_uint64(const Json::Value& json);
float as_float(const Json::Value& json, const std::string& key);
float as_float(const Json::Value& json);
double as_double(const Json::Value& json, const std::string& key);
double as_double(const Json::Value& json);
std::string as_string(const Json::Value& json, const std::string& key);
std::string as_string(const Json::Value& json);

// Checked readers: a missing member throws InvalidArgument.
bool get_bool_member(const Json::Value& json, const std::string& key);
int get_int_member(const Json::Value& json, const std::string& key);
unsigned int get_uint_member(const Json::Value& json, const std::string& key);
int64_t get_int64_member(const Json::Value& json, const std::string& key);
uint64_t get_uint64_member(const Json::Value& json, const std::string& key);
float get_float_member(const Json::Value& json, const std::string& key);
double get_double_member(const Json::Value& json, const std::string& key);
std::string get_str_member(const Json::Value& json, const std::string& key);
Json::Value get_obj_member(const Json::Value& json, const std::string& key);
Json::Value get_array_member(const Json::Value& json, const std::string& key);

// Optional readers: empty for a missing member; a member of the wrong type still throws.
std::optional<bool> tryGetBoolMember(const Json::Value& json, const std::string& key);
std::optional<int> tryGetIntMember(const Json::Value& json, const std::string& key);
std::optional<uint64_t> tryGetUint64Member(const Json::Value& json, const std::string& key);
std::optional<float> tryGetFloatMember(const Json::Value& json, const std::string& key);
std::optional<std::string> tryGetStrMember(const Json::Value& json, const std::string& key);
std::optional<Json::Value> tryGetJsonMember(const Json::Value& json, const std::string& key);
// Follows `keys` downwards; no keys gives `json` itself.
std::optional<Json::Value> tryGetNestedObjMember(const Json::Value& json, const std::vector<std::string>& keys);
// The member as text whatever its type; null or missing gives nothing.
std::optional<std::string> tryGetMemberAsStr(const Json::Value& json, const std::string& key);

} // namespace orvik::fmt
