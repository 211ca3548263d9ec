#pragma once

#include <cstdint>
#include <regex>
#include <string>

#include "service_version_checker/service_version_checker.h"

namespace orvik {

class CheckStrategyKRN : public ServiceVersionChecker::CheckStrategy {
public:
    // Exception when the whole text is not of this family's form; std::out_of_range ("stoul") for a
    // build number beyond 64 bits. Larger than 32-bit builds keep their low 32 bits.
    explicit CheckStrategyKRN(const std::string& serviceVersion);

    bool supportSaasDuplicateCopy() const override;
    uint32_t getBuildVersion() const { return _buildVersion; }

    // Compiled once per process, on first use.
    static const std::regex& GetRegexPattern();

private:
    uint32_t _buildVersion = 0;
};

} // namespace orvik
