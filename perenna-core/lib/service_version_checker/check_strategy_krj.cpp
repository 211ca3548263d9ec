#include "service_version_checker/check_strategy_krj.h"

#include "build_number.h"

namespace orvik {

namespace {

constexpr uint32_t LastBuildWithoutSaasDuplicateCopy = 1257;

} // namespace

CheckStrategyKRJ::CheckStrategyKRJ(const std::string& serviceVersion)
    : _buildVersion(parseBuildNumber(serviceVersion, GetRegexPattern(), "CheckStrategyKRJ"))
{}

bool CheckStrategyKRJ::supportSaasDuplicateCopy() const
{
    return _buildVersion > LastBuildWithoutSaasDuplicateCopy;
}

const std::regex& CheckStrategyKRJ::GetRegexPattern()
{
    static const std::regex pattern(R"(duvevizeri_\d+\.\d+\.\d+_(\d+))", std::regex::ECMAScript);
    return pattern;
}

} // namespace orvik
