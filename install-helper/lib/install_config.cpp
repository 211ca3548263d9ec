#include "install_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "agent-backup-utils/platform/linux/fs/unique-fd.h"
#include "agent-backup-utils/utils/paths.h"

namespace {

// An install configuration holds a handful of short lines.
constexpr off_t kMaxConfigSize = 64 * 1024;

const std::string kConfigFileName = std::string("Palisor") + "AgentInstallConfig";

// The whole file, when it is one that only root can have written.
bool readTrustedFile(const std::string& path, std::string& text)
{
    const agentbackuputils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || status.st_size > kMaxConfigSize) {
        return false;
    }
    text.assign(static_cast<size_t>(status.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::read(fd.get(), text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        done += static_cast<size_t>(count);
    }
    text.resize(done);
    return true;
}

} // namespace

std::string installConfigPath()
{
    return agentbackuputils::Paths::getInstance().getTmpPath() + "/" + kConfigFileName;
}

std::string trimStringSpace(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool parseLineToMap(const std::string& line, InstallConfig& config)
{
    if (line.empty()) {
        return true;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
        ::syslog(LOG_ERR, "config file format invalid\n");
        return false;
    }
    const std::string key = trimStringSpace(line.substr(0, equals));
    const std::string value = trimStringSpace(line.substr(equals + 1));
    if (key.empty()) {
        ::syslog(LOG_ERR, "config file format invalid\n");
        return false;
    }
    if (!value.empty()) {
        config[key] = value;
    }
    return true;
}

bool loadConfigFromFile(const std::string& path, InstallConfig& config)
{
    if (path.empty()) {
        ::syslog(LOG_ERR, "config path is required\n");
        return false;
    }
    std::string text;
    if (!readTrustedFile(path, text)) {
        ::syslog(LOG_ERR, "Open file (%s) Failed\n", path.c_str());
        return false;
    }
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (!parseLineToMap(text.substr(start, end - start), config)) {
            ::syslog(LOG_ERR, "parse config content failed\n");
            return false;
        }
        start = end + 1;
    }
    return true;
}
