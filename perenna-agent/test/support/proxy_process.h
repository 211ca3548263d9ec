// The real PalisorProxy as a background child of the test, as a stream starts it, in a scratch
// working space whose log directory exists. Stopped if it still runs when the object goes.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "orvik/process/subprocess.h"
#include "palisor/testing/temp_dir.h"

namespace agent_test {

class ProxyProcess {
public:
    explicit ProxyProcess(const std::vector<std::string>& arguments) : _child(orvik::Path(PALISOR_PROXY_BIN), arguments)
    {
        ::mkdir((_workspace / "log").c_str(), 0755);
        _child.keepEnv(true);
        _child.setEnv("VYRE_WORKING_SPACE", _workspace.path());
        _child.forkBackground();
        _pid = _child.getChildPid();
    }

    pid_t pid() const { return _pid; }
    void signal(int signum) const { ::kill(_pid, signum); }
    // The exit status once the process ended within the wait (128 + the signal that killed it).
    std::optional<int> exitStatus(std::chrono::milliseconds wait = std::chrono::seconds(20))
    {
        if (!_status) {
            try {
                const int status = _child.wait(static_cast<unsigned>(wait.count()));
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } catch (const orvik::process::TimedOutException&) {
            }
        }
        return _status;
    }

private:
    palisor::testing::TempDir _workspace;
    orvik::process::SubProcess _child;
    pid_t _pid = -1;
    std::optional<int> _status;
};

} // namespace agent_test
