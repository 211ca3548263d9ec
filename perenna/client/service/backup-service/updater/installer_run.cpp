// The installer's two children: unzip, then the unpacked "install.run" in a session of its own, both inside the
// attempt's private directory.
#include <sys/wait.h>

#include <cerrno>
#include <exception>

#include "agent-backup-utils/platform/unix/process.h"
#include "perenna-client/base/component_log.h"
#include "updater/agent_updater.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr const char* kUnzip = "/usr/bin/unzip";

// Starts the child; false (logged) when it could not be forked. A program that could not be run is logged here and
// leaves a child that exits with 127.
bool start(agentbackuputils::process::SubProcess& child, const char* forkName, const char* execName)
{
    try {
        child.forkBackground();
    } catch (const std::exception&) {
        PERENNA_LOG_ERROR(kComponent, "Failed to fork %s(%d)", forkName, errno);
        return false;
    }
    if (const int error = child.getExecError(); error != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to execl %s(%d)", execName, error);
    }
    return true;
}

} // namespace

int AgentUpdater::runInstaller(const std::string& installerPath)
{
    const std::string directory = installerPath.substr(0, installerPath.rfind('/'));
    const std::string script = directory + "/install.run";

    agentbackuputils::process::SubProcess unzip({kUnzip, installerPath, "-d", directory});
    unzip.setStdInput("/dev/null");
    if (!start(unzip, "unzip", "unzip") || waitChild(unzip, "unzip") != 0) {
        return -1;
    }

    agentbackuputils::process::SubProcess install({script});
    install.setNewSession();
    install.setWorkingDirectory(directory);
    if (!start(install, "install", "install script")) {
        return -1;
    }
    return waitChild(install, "install");
}

int AgentUpdater::waitChild(agentbackuputils::process::SubProcess& child, const std::string& name)
{
    int status = 0;
    try {
        status = child.wait();
    } catch (const std::exception& error) {
        PERENNA_LOG_ERROR(kComponent, "%s process cannot be waited for: %s", name.c_str(), error.what());
        return -1;
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) {
            return 0;
        }
        PERENNA_LOG_ERROR(kComponent, "%s failed with exit code: %d", name.c_str(), WEXITSTATUS(status));
        return -1;
    }
    if (WIFSIGNALED(status)) {
        PERENNA_LOG_ERROR(kComponent, "%s process was killed by signal: %d", name.c_str(), WTERMSIG(status));
        return -1;
    }
    return 0;
}
