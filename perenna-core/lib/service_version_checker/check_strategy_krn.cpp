#include "service_version_checker/check_strategy_krn.h"

#include "build_number.h"

namespace orvik {

namespace {

constexpr uint32_t LastBuildWithoutSaasDuplicateCopy = 1633;

} // namespace

CheckStrategyKRN::CheckStrategyKRN(const std::string& serviceVersion)
    : _buildVersion(parseBuildNumber(serviceVersion, GetRegexPattern(), "CheckStrategyKRN"))
{}

bool CheckStrategyKRN::supportSaasDuplicateCopy() const
{
    return _buildVersion > LastBuildWithoutSaasDuplicateCopy;
}

const std::regex& CheckStrategyKRN::GetRegexPattern()
{
    static const std::regex pattern(R"(dedupengine_\d+\.\d+\.\d+_(\d+))", std::regex::ECMAScript);
    return pattern;
}

} // namespace orvik
