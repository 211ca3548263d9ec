// The fixed Linux installation paths; they agree with the utility library's own path object.
#pragma once

#include "platform/paths.h"

class PathsImpl : public Paths::Impl {
public:
    std::string getDataDir() const override;
    std::string getInstallDir() const override;
    std::string getTempDir() const override;
    // The derived names ask getDataDir each time, so an override of it moves them too.
    std::string getDedupDir() const override;
    std::string getCertsFile() const override;
    std::string getRunningFile() const override;
};
