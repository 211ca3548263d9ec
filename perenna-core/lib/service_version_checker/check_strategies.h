#pragma once

#include <cstdint>
#include <regex>
#include <string>

#include "orvik/exception/throw.h"
#include "service_version_checker/service_version_checker.h"

namespace orvik {

// What tells one server family apart: the form of its version text, whose one group is the build number, and
// the last build that lacks the duplicate copy feature.
struct ServerFamily {
    const char* strategyName;
    const char* versionPattern;
    uint32_t lastBuildWithoutSaasDuplicateCopy;
};

template <const ServerFamily& Family> class BuildNumberStrategy : public ServiceVersionChecker::CheckStrategy {
public:
    // Exception when the whole text is not of this family's form; std::out_of_range ("stoul") for a
    // build number beyond 64 bits. Larger than 32-bit builds keep their low 32 bits.
    explicit BuildNumberStrategy(const std::string& serviceVersion)
    {
        std::smatch match;
        if (!std::regex_match(serviceVersion, match, GetRegexPattern())) {
            ORVIK_THROW(orvik::exception::Exception, "Service version[%s] format is invalid for %s",
                        serviceVersion.c_str(), Family.strategyName);
        }
        _buildVersion = static_cast<uint32_t>(std::stoul(match[1].str(), nullptr, 10));
    }

    bool supportSaasDuplicateCopy() const override { return _buildVersion > Family.lastBuildWithoutSaasDuplicateCopy; }
    uint32_t getBuildVersion() const { return _buildVersion; }

    // Compiled once per process, on first use.
    static const std::regex& GetRegexPattern()
    {
        static const std::regex pattern(Family.versionPattern, std::regex::ECMAScript);
        return pattern;
    }

private:
    uint32_t _buildVersion = 0;
};

inline constexpr ServerFamily kKrjFamily{"CheckStrategyKRJ", R"(duvevizeri_\d+\.\d+\.\d+_(\d+))", 1257};
inline constexpr ServerFamily kKrnFamily{"CheckStrategyKRN", R"(dedupengine_\d+\.\d+\.\d+_(\d+))", 1633};

using CheckStrategyKRJ = BuildNumberStrategy<kKrjFamily>;
using CheckStrategyKRN = BuildNumberStrategy<kKrnFamily>;

} // namespace orvik
