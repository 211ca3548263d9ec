// Text forms of values, placeholders filled in text, and joined lists.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvik::fmt {

// "true" or "false". Only a real bool matches, so that an int or a C string passed to
// to_string goes to the JSON overload instead of silently turning into "true".
template <std::same_as<bool> Bool> std::string to_string(Bool is)
{
    return is ? "true" : "false";
}

// Replaces each "{{key}}" by getter(key); the innermost opening before a closing pair wins and
// inserted text is not scanned again.
std::string format(const std::string& src_string, const std::function<std::string(const std::string&)>& getter);

std::string join(const std::vector<std::string>& values, const std::string& sep);
std::string join(const std::vector<int>& values, const std::string& sep);
std::string join(const std::set<uint8_t>& values, const std::string& sep);

// Replaces the first occurrence of `from`, or all of them; inserted text is never searched.
std::string replace(const std::string& value, const std::string& from, const std::string& to, bool all);

std::string rtrim(const std::string& src, const std::string& chars);
std::string ltrim(const std::string& src, const std::string& chars);

// True when a byte lies outside printable ASCII 0x20-0x7E.
bool isBinary(const std::string& str);

// Strict base-10 parsers: every byte of the input must be consumed.
std::optional<uint64_t> tryToUint64(const std::string& in);
uint64_t to_uint64(const std::string& in);
int to_int(const std::string& in);
// "true" or "false" in any letter case.
bool to_bool(const std::string& boolString);

// A byte count in the largest fitting power-of-1024 unit, e.g. "1.50 KB".
std::string to_converted_size(uint64_t size, int precision);

// The text before and after the first `sep`; NotFound without one.
std::pair<std::string, std::string> splitpair(const std::string& value, const std::string& sep);
// Tokens separated by any character of `delims`; `compress` merges adjacent separators.
std::vector<std::string> split(const std::string& value, const std::string& delims, bool compress);

} // namespace orvik::fmt
