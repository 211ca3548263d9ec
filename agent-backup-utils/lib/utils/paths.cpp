/*
 * Serves fixed Linux locations for the application, its data and temporary files through one
 * shared instance, which is created on first use.
 */
#include <agent-backup-utils/utils/paths.h>

namespace agentbackuputils {

namespace {
constexpr const char* kAppFolder = "/opt/Zelmora/Palisor";
}

Paths& Paths::getInstance()
{
    static Paths paths;
    return paths;
}

std::string Paths::getAppFolderPath() const
{
    return kAppFolder;
}

std::string Paths::getWorkingSpacePath() const
{
    return std::string(kAppFolder) + "/data";
}

std::string Paths::getTmpPath() const
{
    return "/tmp";
}

} // namespace agentbackuputils
