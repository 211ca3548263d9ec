#include "helper/version_helper.h"

#include <perenna-client/base/component_log.h>

#include <exception>

namespace {

constexpr const char* kComponent = "version_helper";
constexpr int kLinuxPlatform = 2;
constexpr int kMacPlatform = 3;

} // namespace

bool parseBuildNumber(const std::string& text, int& value)
{
    if (text.empty()) {
        return false;
    }
    try {
        value = std::stoi(text);
    } catch (const std::exception& e) {
        PERENNA_LOG_ERROR(kComponent, "failed to parse build number '%s': %s", text.c_str(), e.what());
        return false;
    }
    return true;
}

namespace VersionHelper {

bool isCompatibleBackupVersion(const std::string& build)
{
    int number = 0;
    if (!parseBuildNumber(build, number)) {
        PERENNA_LOG_WARNING(kComponent, "previous backup has no usable agent version ('%s'), treat as incompatible",
                            build.c_str());
        return false;
    }
    int minimum = 0;
    parseBuildNumber(MIN_COMPATIBLE_BACKUP_VERSION, minimum);
    if (number < minimum) {
        PERENNA_LOG_INFO(kComponent, "previous backup is from agent %d, older than minimum compatible %d", number,
                         minimum);
        return false;
    }
    return true;
}

} // namespace VersionHelper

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
