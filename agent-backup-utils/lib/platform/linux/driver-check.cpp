#include <agent-backup-utils/platform/linux/driver-check.h>
#include <agent-backup-utils/platform/unix/executor.h>
#include <agent-backup-utils/utils/log.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "snapshot_driver";

std::string joined(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& arg : argv) {
        line += (line.empty() ? "" : " ") + arg;
    }
    return line;
}

// One try, no time-out, output logged as it is.
CmdResult runOnce(Executor& executor, const std::vector<std::string>& argv)
{
    return executor.executeArgv(argv, 1, 0, true, false);
}

// Runs the command; a non-zero exit code is logged and fails the step.
int runStep(Executor& executor, const std::vector<std::string>& argv)
{
    if (runOnce(executor, argv).return_code != 0) {
        AB_LOG_ERR(kComponent, "exec command %s failed", joined(argv).c_str());
        return -1;
    }
    return 0;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether the package listing names the package as installed.
bool isPackageListed(OsFamily family, const std::string& listing, const std::string& package)
{
    const auto listed = lines(listing);
    return std::any_of(listed.begin(), listed.end(), [&](const std::string& line) {
        // dpkg marks an installed package with the status "ii" in front.
        const bool installed = family == OsFamily::REDHAT || line.compare(0, 2, "ii") == 0;
        return installed && contains(line, package);
    });
}

} // namespace

OsFamily getOsFamily(const std::string& os_type)
{
    if (contains(os_type, "RedHat Fedora") || contains(os_type, "CentOS") || contains(os_type, "RedHat Enterprise")) {
        return OsFamily::REDHAT;
    }
    if (contains(os_type, "Ubuntu") || contains(os_type, "Debian")) {
        return OsFamily::DEBIAN;
    }
    return OsFamily::UNKNOWN;
}

bool isValidDriverToken(const std::string& token)
{
    const bool allowed = std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '+' || c == '-';
    });
    // "." and ".." would name directories, not a module, under /sys/module.
    return allowed && !token.empty() && token != "." && token != "..";
}

int listModules(Executor& executor, std::string& modules)
{
    const std::vector<std::string> argv = {"lsmod"};
    const CmdResult result = runOnce(executor, argv);
    if (result.return_code != 0 && !result.error_output.empty()) {
        AB_LOG_ERR(kComponent, "exec command %s failed", joined(argv).c_str());
        return -1;
    }
    modules = result.output;
    return 0;
}

bool isModuleLoaded(const std::string& modules, const std::string& driver_name)
{
    for (const std::string& line : lines(modules)) {
        if (line.substr(0, line.find_first_of(" \t")) == driver_name) {
            return true;
        }
    }
    return isValidDriverToken(driver_name) && exists("/sys/module/" + driver_name);
}

int checkAndInstallKernelHeader(Executor& executor, const std::string& kernel_version, const std::string& os_type)
{
    const OsFamily family = getOsFamily(os_type);
    if (family == OsFamily::UNKNOWN) {
        AB_LOG_ERR(kComponent, "unsupported os type: %s", os_type.c_str());
        return -1;
    }
    const bool debian = family == OsFamily::DEBIAN;
    const std::string package = (debian ? "linux-headers-" : "kernel-devel-") + kernel_version;
    const std::vector<std::string> check =
        debian ? std::vector<std::string>{"dpkg", "-l"} : std::vector<std::string>{"rpm", "-qa"};
    const CmdResult listed = runOnce(executor, check);
    if (listed.return_code != 0 && !listed.error_output.empty()) {
        AB_LOG_ERR(kComponent, "exec command %s failed", joined(check).c_str());
        return -1;
    }
    if (isPackageListed(family, listed.output, package)) {
        AB_LOG_INFO(kComponent, "kernel header %s is already installed.", package.c_str());
        return 0;
    }

    AB_LOG_INFO(kComponent, "kernel header %s is not installed, try to install it", package.c_str());
    const std::vector<std::string> install = {debian ? "apt-get" : "yum", "install", "-y", package};
    const CmdResult installed = runOnce(executor, install);
    if (installed.return_code == 0) {
        return 0;
    }
    AB_LOG_ERR(kComponent, "exec command %s failed", joined(install).c_str());
    if (!contains(installed.error_output, "dpkg --configure -a")) {
        return -1;
    }
    AB_LOG_INFO(kComponent, "dpkg interrupted, try to fix it");
    return runOnce(executor, {"dpkg", "--configure", "-a"}).return_code == 0 ? 0 : -1;
}

int checkAndInstallToDKMS(Executor& executor, const std::string& kernel_version, const std::string& driver_name,
                          const std::string& driver_version)
{
    if (!isValidDriverToken(driver_name) || !isValidDriverToken(driver_version)) {
        AB_LOG_ERR(kComponent, "invalid driver name '%s' or version '%s'", driver_name.c_str(), driver_version.c_str());
        return -1;
    }
    return runStep(executor, {"dkms", "install", driver_name + "/" + driver_version, "-k", kernel_version});
}

int backupAndUpdateInitrd(Executor& executor, const std::string& kernel_version, const std::string& os_type)
{
    const std::string candidates[] = {"/boot/initrd.img-" + kernel_version,
                                      "/boot/initramfs-" + kernel_version + ".img",
                                      "/boot/initrd-" + kernel_version + ".img", "/boot/initrd-" + kernel_version};
    const auto found = std::find_if(std::begin(candidates), std::end(candidates), exists);
    if (found == std::end(candidates)) {
        AB_LOG_ERR(kComponent, "initrd file not found");
        return -1;
    }
    const std::string& initrd = *found;
    AB_LOG_INFO(kComponent, "Found existing initrd file : %s", initrd.c_str());

    const std::vector<std::string> backup = {"cp", "-fv", initrd, initrd + ".old-zelm"};
    std::vector<std::string> update;
    switch (getOsFamily(os_type)) {
    case OsFamily::DEBIAN:
        update = {"update-initramfs", "-u", "-k", kernel_version};
        break;
    case OsFamily::REDHAT:
        update = {"dracut", "-f", initrd, kernel_version};
        break;
    case OsFamily::UNKNOWN:
        AB_LOG_ERR(kComponent, "unsupported os type: %s", os_type.c_str());
        return -1;
    }
    return runStep(executor, backup) == 0 && runStep(executor, update) == 0 ? 0 : -1;
}

int loadDriver(Executor& executor, const std::string& driver_name)
{
    return runStep(executor, {"modprobe", driver_name});
}

} // namespace agentbackuputils
