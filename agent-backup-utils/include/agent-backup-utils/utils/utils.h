// Text and path helpers shared by the agent's libraries.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace agentbackuputils {

// printf-style formatting, cut to 4095 characters.
std::string argReplace(std::string fmt, ...);
// `text` without the characters of `characters` at either end; "" when every character is one of them.
std::string trim(const std::string& text, const std::string& characters);
// The pieces between occurrences of a non-empty delimiter, empty pieces included.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);
char getSystemPathsSlash();
// The identifier inside a volume name of the form prefix + identifier + "}\".
std::string RetrieveVolumeUuid(const std::string& name);
std::string normalizeMountPath(const std::string& path);
// The text before the last backslash; a single backslash when there is none before it.
std::string parentPath(const std::string& path);
// Offset of local time from UTC in seconds, east positive.
int getLocalTimeOffset();

namespace JsonUtils {

bool FromString(const std::string& text, Json::Value* out, std::string* error);
bool FromString(const char* data, size_t length, Json::Value* out, std::string* error);
bool FromString(const char* text, Json::Value* out, std::string* error);
Json::Value FromString(const std::string& text);
Json::Value FromString(const char* data, size_t length);
Json::Value FromString(const char* text);

// Compact single-line text, members in key order.
std::string ToString(const Json::Value& value);

// One value per line; lines that do not parse are logged and skipped.
std::vector<Json::Value> ReadJSONFromFile(const std::filesystem::path& path);
// The whole file as one value; null when it cannot be read or parsed.
Json::Value ReadOneJSONFromFile(const std::filesystem::path& path);
// Appends the values, one compact line each.
void WriteJSONToFile(const std::filesystem::path& path, const std::vector<Json::Value>& values);

// Logs the formatted message as an error line; never throws.
void ErrMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace JsonUtils

} // namespace agentbackuputils
