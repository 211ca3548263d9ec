#include "platform/paths.h"

Paths& Paths::instance()
{
    static Paths paths;
    return paths;
}

void Paths::setImpl(Impl* impl)
{
    _impl.reset(impl);
}

std::string Paths::getDataDir() const
{
    return _impl ? _impl->getDataDir() : std::string();
}

std::string Paths::getInstallDir() const
{
    return _impl ? _impl->getInstallDir() : std::string();
}

std::string Paths::getTempDir() const
{
    return _impl ? _impl->getTempDir() : std::string();
}

std::string Paths::getDedupDir() const
{
    return _impl ? _impl->getDedupDir() : std::string();
}

std::string Paths::getCertsFile() const
{
    return _impl ? _impl->getCertsFile() : std::string();
}

std::string Paths::getRunningFile() const
{
    return _impl ? _impl->getRunningFile() : std::string();
}
