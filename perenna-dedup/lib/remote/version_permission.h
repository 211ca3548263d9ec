// The link-key version (major, minor) a key object was written with, so that a key written by a
// newer program is recognised.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "zelmdedup-engine/remote/util.h"

namespace DedupEngine::Remote {

// A missing key counts as 0; a value that is no decimal number is InvalidArgument.
uint64_t get_version(const Metadata& metadata, const std::string& key);
uint64_t get_version(const Json::Value& json, const std::string& key);

class VersionPermission {
public:
    explicit VersionPermission(const Metadata& metadata);
    explicit VersionPermission(const Json::Value& json);

    bool operator>(const VersionPermission& other) const;
    std::string toString() const;

private:
    uint64_t _major;
    uint64_t _minor;
};

} // namespace DedupEngine::Remote
