// What the appliance's records and tokens say about versions and workloads.
#pragma once

#include <string>

// Backup type of a workload kind on this platform: 1 "VM", 2 "PC", 3 "PS", 5 "CLOUDVM"; 0 for none ("PC" on Linux
// and "PS" on macOS are refused).
int parseWorkloadType(const std::string& workloadType, int platformType);
