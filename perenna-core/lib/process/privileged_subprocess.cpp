#include "process/privileged_subprocess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "orvik/logger.h"

namespace orvik::process {

namespace {

constexpr std::array<const char*, 2> kSudoLocations{"/usr/bin/sudo", "/bin/sudo"};

// Anyone who could replace the binary could run anything as root through us.
bool isTrustedBinary(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

const std::optional<orvik::Path> PrivilegedSubProcess::_sudoPath = PrivilegedSubProcess::_FindSudoPath();

PrivilegedSubProcess::PrivilegedSubProcess(const std::vector<std::string>& cmdArgs) : SubProcess(_AssembleArg(cmdArgs))
{}

PrivilegedSubProcess::~PrivilegedSubProcess() = default;

std::optional<orvik::Path> PrivilegedSubProcess::_FindSudoPath()
{
    for (const char* location : kSudoLocations) {
        if (isTrustedBinary(location)) {
            return orvik::Path(location);
        }
    }
    return std::nullopt;
}

std::vector<std::string> PrivilegedSubProcess::_AssembleArg(const std::vector<std::string>& orgCmd)
{
    if (orgCmd.empty() || ::getuid() == 0) {
        return orgCmd;
    }
    if (!_sudoPath) {
        ORVIK_LOG_WARNING("sudo is not found in current environment, use original cammand");
        return orgCmd;
    }
    if (!_sudoPath->exists()) {
        ORVIK_LOG_WARNING("sudo is missing, use original cammand");
        return orgCmd;
    }
    std::vector<std::string> command{_sudoPath->str()};
    command.insert(command.end(), orgCmd.begin(), orgCmd.end());
    return command;
}

} // namespace orvik::process
