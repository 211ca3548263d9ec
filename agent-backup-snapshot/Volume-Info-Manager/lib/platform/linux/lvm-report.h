#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

namespace lvm_report {

// The rows of one LVM report ("vg", "pv" or "lv") of the named fields, run through the tool of that
// name without a shell, sizes in bytes without a unit; none when the tool cannot be run, fails or
// answers something else than a JSON report.
std::optional<std::vector<Json::Value>> rows(const std::string& tool, const std::string& kind,
                                             const std::string& fields);

} // namespace lvm_report
