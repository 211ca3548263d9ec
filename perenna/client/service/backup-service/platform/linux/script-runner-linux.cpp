// The plan script runner's processes and files on Linux.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <agent-backup-utils/platform/unix/process.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/os/fs_util.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/utility"
#include "perenna-client/base/component_log.h"
#include "platform/script-runner.h"
#include "state/backup_data_manager.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr mode_t kOutputMode = 0644;
constexpr mode_t kScriptMode = 0600;
constexpr int kReapTriesAfterTerm = 5;

std::string errorText(int error)
{
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

} // namespace

int ScriptRunner::execute(const std::string& workingDirectory, int pollBudget, int* exitCode)
{
    *exitCode = -1;
    const std::string temporary = _outputPath + ".tmp";
    // Standard output and error of the script, created by the service: the script directory is root's alone.
    const int output = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kOutputMode);
    if (output < 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to open %s-script output, error %d\n", _type.c_str(), errno);
        return -1;
    }
    agentbackuputils::process::SubProcess child(std::vector<std::string>{"/bin/sh", _scriptPath});
    child.keepEnv(true);
    child.setNewProcessGroup();
    child.setWorkingDirectory(workingDirectory);
    child.setStdOutput(output);
    child.setStdError(output);
    try {
        child.forkBackground();
    } catch (const std::exception& e) {
        ::close(output);
        PERENNA_LOG_ERROR(kComponent, "Failed to fork\n");
        return -1;
    }
    ::close(output);
    const pid_t pid = child.getChildPid();

    int result = -1;
    for (int remaining = pollBudget; remaining >= 0;) {
        pid_t waited = -1;
        int waitError = 0;
        try {
            waited = child.waitNoHang();
            waitError = waited < 0 ? ECHILD : 0;
        } catch (const std::exception& e) {
            waitError = EIO;
            PERENNA_LOG_ERROR(kComponent, "waitpid failed, %s", e.what());
        }
        if (waited == pid) {
            const int status = child.getExitStatus();
            if (WIFEXITED(status)) {
                *exitCode = WEXITSTATUS(status);
            } else {
                PERENNA_LOG_ERROR(kComponent, "child didn't terminate normally.");
            }
            result = 0;
            break;
        }
        if (BackupDataManager::getInstance().isStopRequested()) {
            killScript(child);
            break;
        }
        --remaining;
        if (waitError != 0) {
            break;
        }
        if (waited != 0) {
            PERENNA_LOG_ERROR(kComponent, "waitpid unkown bahavior");
            break;
        }
        if (remaining < 0) {
            killScript(child);
            result = -2;
            break;
        }
        orvik::msleep(1000);
    }
    return result;
}

void ScriptRunner::killScript(agentbackuputils::process::SubProcess& child)
{
    const pid_t pid = child.getChildPid();
    if (pid <= 0) {
        return;
    }
    if (::kill(-pid, SIGTERM) != 0) {
        PERENNA_LOG_ERROR(kComponent, "failed to kill SIGTERM [%d], err[%s]", pid, errorText(errno).c_str());
        return;
    }
    for (int attempt = 0; attempt < kReapTriesAfterTerm; ++attempt) {
        try {
            if (child.waitNoHang() != 0) {
                return;
            }
        } catch (const std::exception&) {
            return;
        }
    }
    ::kill(-pid, SIGKILL);
    // Reaped here: a long-lived service must not collect zombies of timed-out scripts.
    try {
        child.wait();
    } catch (const std::exception& e) {
        PERENNA_LOG_ERROR(kComponent, "waitpid failed, %s", e.what());
    }
}

int ScriptRunner::loadScriptOutput(Json::Value& output)
{
    const int fd = ::open(_outputPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        PERENNA_LOG_ERROR(kComponent, "Not open %s", _outputPath.c_str());
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Unknown type of file '%s' %d\n", _outputPath.c_str(), errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        PERENNA_LOG_ERROR(kComponent, "Invalid type of file '%s' %d\n", _outputPath.c_str(), errno);
        ::close(fd);
        return -1;
    }
    // The size is checked before the buffer is made: the rest of a larger output is dropped.
    const size_t size = std::min<uint64_t>(static_cast<uint64_t>(status.st_size), kMaxOutputBytes);
    std::string bytes(size, '\0');
    size_t got = 0;
    try {
        got = orvik::os::readAdv(fd, bytes.data(), size);
    } catch (const std::exception&) {
        got = 0;
    }
    ::close(fd);
    if (got != size) {
        PERENNA_LOG_ERROR(kComponent, "Cannot read all data from file %d\n", errno);
        return -1;
    }
    output = Json::Value(std::string(bytes.c_str()));
    return 0;
}

bool ScriptRunner::writeScriptFile(const Json::Value& content)
{
    const std::string bytes = content.asString();
    std::optional<orvik::ScopedAtomicFd> file;
    try {
        file.emplace(orvik::Path(_scriptPath), O_WRONLY | O_CREAT | O_TRUNC, kScriptMode);
    } catch (const orvik::exception::Exception& error) {
        PERENNA_LOG_ERROR(kComponent, "Failed to open script file %s, error %d\n", _scriptPath.c_str(),
                          error.getErrorCode());
        return false;
    }
    try {
        file->write(bytes.data(), bytes.size());
    } catch (const std::exception&) {
        PERENNA_LOG_ERROR(kComponent, "Cannot write all bytes into file, length: %llu, write: %llu\n",
                          (unsigned long long)bytes.size(), 0ULL);
        return false;
    }
    try {
        file->commit();
    } catch (const orvik::exception::Exception& error) {
        PERENNA_LOG_ERROR(kComponent, "Failed to replace script file: %s (%d)\n",
                          errorText(error.getErrorCode()).c_str(), error.getErrorCode());
        return false;
    }
    return true;
}
