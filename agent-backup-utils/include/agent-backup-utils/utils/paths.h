// The fixed directories of the installation.
#pragma once

#include <string>

namespace agentbackuputils {

// The fixed directories of the installation.
class Paths {
public:
    static Paths& getInstance();

    std::string getAppFolderPath() const;
    // Where the driver information file lies and the snapshot tool writes its interval files.
    std::string getWorkingSpacePath() const;
    std::string getTmpPath() const;

    Paths(const Paths&) = delete;
    Paths& operator=(const Paths&) = delete;

private:
    Paths() = default;

    std::string m_working_space_path;
    std::string m_app_folder_path;
};

} // namespace agentbackuputils
