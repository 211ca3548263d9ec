// The steps of the kernel-module check of the snapshot driver; each returns 0 or -1.
#pragma once

#include <string>

namespace agentbackuputils {

class Executor;

enum class OsFamily { UNKNOWN, DEBIAN, REDHAT };

OsFamily getOsFamily(const std::string& os_type);

// A driver name or version that may be handed to the host tools.
bool isValidDriverToken(const std::string& token);

// The lsmod listing into `modules`.
int listModules(Executor& executor, std::string& modules);
// The module is listed under exactly that name, or present under /sys/module.
bool isModuleLoaded(const std::string& modules, const std::string& driver_name);

int checkAndInstallKernelHeader(Executor& executor, const std::string& kernel_version, const std::string& os_type);
int checkAndInstallToDKMS(Executor& executor, const std::string& kernel_version, const std::string& driver_name,
                          const std::string& driver_version);
int backupAndUpdateInitrd(Executor& executor, const std::string& kernel_version, const std::string& os_type);
int loadDriver(Executor& executor, const std::string& driver_name);

} // namespace agentbackuputils
