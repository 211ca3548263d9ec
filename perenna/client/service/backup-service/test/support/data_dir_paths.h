// The service's own paths with the data directory, and optionally the install directory, moved into a test's scratch
// directory.
#pragma once

#include <string>
#include <utility>

#include "platform/linux/paths-impl.h"

namespace palisor::testing {

class DataDirPaths : public PathsImpl {
public:
    explicit DataDirPaths(std::string dataDir) : _dataDir(std::move(dataDir)) {}
    std::string getDataDir() const override { return _dataDir; }

private:
    std::string _dataDir;
};

class InstallDirPaths : public DataDirPaths {
public:
    InstallDirPaths(std::string installDir, std::string dataDir)
        : DataDirPaths(std::move(dataDir)), _installDir(std::move(installDir))
    {}
    std::string getInstallDir() const override { return _installDir; }

private:
    std::string _installDir;
};

} // namespace palisor::testing
