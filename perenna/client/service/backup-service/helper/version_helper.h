// What the appliance's records and tokens say about versions and workloads.
#pragma once

#include <string>

inline constexpr const char* MIN_COMPATIBLE_BACKUP_VERSION = "0150";

// A decimal build number with the standard conversion (blanks, a sign, the leading digits); false for an empty
// text, and with an ERROR line for no digits or a value beyond int.
bool parseBuildNumber(const std::string& text, int& value);

namespace VersionHelper {

// Whether a snapshot record written by that agent build may be taken over: builds below the minimum or without a
// readable number are not.
bool isCompatibleBackupVersion(const std::string& build);

} // namespace VersionHelper

// Backup type of a workload kind on this platform: 1 "VM", 2 "PC", 3 "PS", 5 "CLOUDVM"; 0 for none ("PC" on Linux
// and "PS" on macOS are refused).
int parseWorkloadType(const std::string& workloadType, int platformType);
