#include "helper/version_helper.h"

namespace {

constexpr int kLinuxPlatform = 2;
constexpr int kMacPlatform = 3;

} // namespace

int parseWorkloadType(const std::string& workloadType, int platformType)
{
    if (workloadType == "PC" && platformType != kLinuxPlatform) {
        return 2;
    }
    if (workloadType == "PS" && platformType != kMacPlatform) {
        return 3;
    }
    if (workloadType == "CLOUDVM") {
        return 5;
    }
    if (workloadType == "VM") {
        return 1;
    }
    return 0;
}
