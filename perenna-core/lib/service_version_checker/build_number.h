#pragma once

#include <cstdint>
#include <regex>
#include <string>

#include "orvik/exception/throw.h"

namespace orvik {

// The build number that the family's pattern captures from the whole text.
inline uint32_t parseBuildNumber(const std::string& serviceVersion, const std::regex& pattern, const char* strategyName)
{
    std::smatch match;
    if (!std::regex_match(serviceVersion, match, pattern)) {
        ORVIK_THROW(orvik::exception::Exception, "Service version[%s] format is invalid for %s", serviceVersion.c_str(),
                    strategyName);
    }
    return static_cast<uint32_t>(std::stoul(match[1].str(), nullptr, 10));
}

} // namespace orvik
