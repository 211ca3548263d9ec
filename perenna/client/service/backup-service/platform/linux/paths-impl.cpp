#include "platform/linux/paths-impl.h"

namespace {
constexpr const char* kInstallDir = "/opt/Zelmora/Palisor";
} // namespace

std::string PathsImpl::getDataDir() const
{
    return std::string(kInstallDir) + "/data";
}

std::string PathsImpl::getInstallDir() const
{
    return kInstallDir;
}

std::string PathsImpl::getTempDir() const
{
    return "/tmp";
}

std::string PathsImpl::getDedupDir() const
{
    return getDataDir() + "/dedup";
}

std::string PathsImpl::getCertsFile() const
{
    return getDataDir() + "/certs.pem";
}

std::string PathsImpl::getRunningFile() const
{
    return getDataDir() + "/running";
}
