/*
 * Reads a major and a minor version from object metadata or from JSON and orders two such pairs.
 * Both sources are first reduced to an optional text, so that one function settles missing and
 * malformed values alike for them.
 */
#include "remote/version_permission.h"

#include <exception>
#include <optional>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/fmt/text.h"

namespace DedupEngine::Remote {

namespace {

constexpr const char* MajorKey = "zelm-link-major-version";
constexpr const char* MinorKey = "zelm-link-minor-version";

uint64_t toVersion(const std::optional<std::string>& text, const std::string& key)
{
    // An absent text is version 0, while an empty text is present and goes to the parser.
    if (!text) {
        return 0;
    }
    try {
        return orvik::fmt::to_uint64(*text);
    } catch (const std::exception& e) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid %s in metadata: %s", key.c_str(), e.what());
    }
}

} // namespace

uint64_t get_version(const Metadata& metadata, const std::string& key)
{
    const auto found = metadata.find(key);
    return toVersion(found == metadata.end() ? std::nullopt : std::optional<std::string>(found->second), key);
}

uint64_t get_version(const Json::Value& json, const std::string& key)
{
    return toVersion(orvik::fmt::tryGetStrMember(json, key), key);
}

VersionPermission::VersionPermission(const Metadata& metadata)
    : _major(get_version(metadata, MajorKey)), _minor(get_version(metadata, MinorKey))
{}

VersionPermission::VersionPermission(const Json::Value& json)
    : _major(get_version(json, MajorKey)), _minor(get_version(json, MinorKey))
{}

bool VersionPermission::operator>(const VersionPermission& other) const
{
    // The minor number counts only between equal majors: 2.0 is above 1.9, and 1.9 is not above
    // itself.
    if (_major != other._major) {
        return _major > other._major;
    }
    return _minor > other._minor;
}

std::string VersionPermission::toString() const
{
    return "major: " + std::to_string(_major) + ", minor: " + std::to_string(_minor);
}

} // namespace DedupEngine::Remote
