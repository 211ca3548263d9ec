#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvik/path.h"
#include "orvik/process/subprocess.h"

namespace orvik::process {

// A child process whose program runs through sudo when this process is not root. Only the
// argument vector differs from SubProcess; it is fixed at construction.
class PrivilegedSubProcess : public SubProcess {
public:
    explicit PrivilegedSubProcess(const std::vector<std::string>& cmdArgs);
    PrivilegedSubProcess(const PrivilegedSubProcess&) = delete;
    PrivilegedSubProcess& operator=(const PrivilegedSubProcess&) = delete;
    ~PrivilegedSubProcess() override;

    // sudo from a fixed location ("/usr/bin/sudo", then "/bin/sudo"): a regular file owned by
    // root that neither its group nor others may write. PATH is never consulted.
    static std::optional<orvik::Path> _FindSudoPath();
    // orgCmd prefixed with sudo's path, or unchanged when it is empty, when this process runs as
    // root, or (with a warning) when sudo is not there.
    static std::vector<std::string> _AssembleArg(const std::vector<std::string>& orgCmd);

private:
    // Looked up once per process, while the core library is initialised.
    static const std::optional<orvik::Path> _sudoPath;
};

} // namespace orvik::process
